// The counter behind the leak checks sees what a round leaves allocated, in every build.
#include <gtest/gtest.h>

#include <cstdlib>

#include "heap_count.h"

namespace
{

TEST(HeapCount, CountsTheBlocksARoundLeavesAndNotThoseItReleases)
{
    static void *kept[100];
    int round = 0;
    long left = blocks_left_by([&] { kept[round++] = malloc(16); }, 100);
    EXPECT_EQ(left, 100);
    for (void *p : kept)
        free(p);
    EXPECT_EQ(blocks_left_by([] { free(malloc(16)); }, 100), 0);
}

} // namespace
