/*
 * Leak check by counting: how many heap blocks a round of work leaves allocated, counted at
 * the allocator's entry points for the whole process (whatever allocator the build uses), so
 * that a round which loses one block shows one block, in the plain and the sanitized build.
 */
#ifndef ORBIN_TESTS_HEAP_COUNT_H
#define ORBIN_TESTS_HEAP_COUNT_H

#include <functional>

// Runs round `rounds` times and returns the blocks allocated and not released in between.
long blocks_left_by(const std::function<void()> &round, int rounds = 1000);

#endif
