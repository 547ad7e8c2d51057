/*
 * Checks how tamo_errmsg expands a record's format and arguments, and what the simulator keeps of
 * a call. A test builds a record with record(), passes it to tamo_errmsg, then reads the kept
 * calls back through seen() and compares text, full line and argument values. Kept calls outlive a
 * test, so the fixture clears them before each one and the expected counts start from zero.
 */
#include "tamo.h"
#include "tamo_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Owns copies of the strings, so the expectations don't depend on the simulator's storage once the
// visit is over. A text argument that reads NULL would look the same here as a null pointer.
struct Seen {
    const tamo_msg_rec_t *rec;
    int severity;
    std::string text, line;
    std::vector<std::string> values; // "s:<text>", "s:NULL" or "n:<number>"
};

std::vector<Seen> seen()
{
    std::vector<Seen> out;
    // The lambda captures nothing, so `out` reaches it through the context pointer.
    tamo_sim_visit(
        [](const tamo_sim_call_t *c, void *ctx) {
            Seen s{c->rec, c->severity, c->text, c->line, {}};
            for (size_t i = 0; i < c->value_count; ++i) {
                const tamo_sim_value_t &v = c->values[i];
                s.values.push_back(v.is_text ? "s:" + std::string(v.text ? v.text : "NULL")
                                             : "n:" + std::to_string(v.number));
            }
            static_cast<std::vector<Seen> *>(ctx)->push_back(s);
        },
        &out);
    return out;
}

tamo_msg_rec_t record(const char *fmt, uint32_t attrs = 3u << TAMO_ATTR_SEVERITY_SHIFT)
{
    return tamo_msg_rec_t{0, fmt, 0, "ORBIN", "INFRA", "TEST_MSG", attrs, 0, 0, 0x1f160001, 0};
}

struct Tamo : ::testing::Test {
    void SetUp() override { tamo_sim_clear(); }
};

TEST_F(Tamo, ExpandsTextAndIntegerConversions)
{
    tamo_msg_rec_t rec = record("port %d , error %s");
    ASSERT_EQ(tamo_errmsg(&rec, 3, 8080, "busy"), 0);
    auto calls = seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rec, &rec);
    EXPECT_EQ(calls[0].severity, 3);
    EXPECT_EQ(calls[0].text, "port 8080 , error busy");
    EXPECT_EQ(calls[0].line, "%ORBIN-INFRA-3-TEST_MSG: port 8080 , error busy");
    EXPECT_EQ(calls[0].values, (std::vector<std::string>{"n:8080", "s:busy"}));
}

TEST_F(Tamo, EverythingButPercentSAndPercentDIsPrintedAsItStands)
{
    // Just one argument is passed: if %x, %5s or %n consumed one, "90" would not land at the plain
    // %s.
    tamo_msg_rec_t rec = record("%x %5s %n 100%% usage %s%, end %");
    ASSERT_EQ(tamo_errmsg(&rec, 4, "90"), 0);
    auto calls = seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "%x %5s %n 100%% usage 90%, end %");
    EXPECT_EQ(calls[0].values, (std::vector<std::string>{"s:90"}));
}

TEST_F(Tamo, NullTextIsPrintedAsNullAndKeptAsNull)
{
    tamo_msg_rec_t rec = record("name %s");
    ASSERT_EQ(tamo_errmsg(&rec, 3, static_cast<const char *>(nullptr)), 0);
    auto calls = seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "name (null)");
    EXPECT_EQ(calls[0].values, (std::vector<std::string>{"s:NULL"}));
}

TEST_F(Tamo, AlarmRecordTakesTheStateFirst)
{
    tamo_msg_rec_t rec = record("alarm %s", TAMO_ATTR_ALARM | (2u << TAMO_ATTR_SEVERITY_SHIFT));
    // 4000000000 is above the largest 32-bit int, so a state read as signed would come out
    // negative. The format has a single %s, so "flag" is left over and must not appear among the
    // values.
    ASSERT_EQ(tamo_errmsg(&rec, 2, 4000000000u, "context", "flag"), 0);
    auto calls = seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "alarm context");
    EXPECT_EQ(calls[0].line, "%ORBIN-INFRA-2-TEST_MSG: alarm context (alarm state 4000000000)");
    EXPECT_EQ(calls[0].values, (std::vector<std::string>{"n:4000000000", "s:context"}));
}

TEST_F(Tamo, NullRecordIsRefusedAndNotKept)
{
    EXPECT_EQ(tamo_errmsg(nullptr, 3), -1);
    EXPECT_TRUE(seen().empty());
}

TEST_F(Tamo, ClearForgetsKeptCalls)
{
    tamo_msg_rec_t rec = record("plain");
    ASSERT_EQ(tamo_errmsg(&rec, 6), 0);
    ASSERT_EQ(tamo_errmsg(&rec, 6), 0);
    EXPECT_EQ(seen().size(), 2u);
    tamo_sim_clear();
    EXPECT_TRUE(seen().empty());
}

} // namespace
