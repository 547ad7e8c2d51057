/*
 * Pins the exact text that the logging and text helpers produce: which values are quoted and how
 * their bytes are escaped, how a time reads in the local zone, the layout of a whole record, and
 * the short forms of durations and lists. The quoting cases share one parameterized test. The
 * tests that format a time use a fixture that changes TZ for the whole process, so they call
 * zone() first and rely on TearDown to put the old zone back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "log.hpp"
#include "text.hpp"

namespace nsferry
{
namespace
{

using logging::quoteValue;

struct QuoteCase {
    std::string value;
    std::string written;
};
class Quote : public testing::TestWithParam<QuoteCase>
{
};

TEST_P(Quote, BareOnlyForSafeCharacters)
{
    EXPECT_EQ(quoteValue(GetParam().value), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    testing::Values(QuoteCase{"info", "info"}, QuoteCase{"a+b-c.d/e@f^g_h9", "a+b-c.d/e@f^g_h9"},
                    QuoteCase{"", R"("")"}, QuoteCase{"two words", R"("two words")"}, QuoteCase{"a:b", R"("a:b")"},
                    QuoteCase{R"(say "hi")", R"("say \"hi\"")"}, QuoteCase{R"(back\slash)", R"("back\\slash")"},
                    QuoteCase{"Sleeping 1 seconds...\n", R"("Sleeping 1 seconds...\n")"},
                    QuoteCase{"cr\rtab\t", R"("cr\rtab\t")"}, QuoteCase{std::string("nul\0x", 5), R"("nul\x00x")"},
                    QuoteCase{"del\x7f", R"("del\x7f")"}, QuoteCase{"RTT=215.3µs", R"("RTT=215.3µs")"},
                    QuoteCase{"bad\xff", R"("bad\xff")"}, QuoteCase{"c1\xc2\x85", R"("c1\u0085")"}));

class LocalTime : public testing::Test
{
  protected:
    void SetUp() override
    {
        // An unset TZ differs from an empty one, so it is kept as nullopt and leads to unsetenv
        // later. The text is copied because setenv may invalidate the pointer from getenv.
        const char *tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read TZ again; changing the variable alone need not reach its cached
        // zone.
        tzset();
    }
    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, Rfc3339ToTheSecondWithZone)
{
    const std::time_t t = 1700000000; // 2023-11-14T22:13:20Z
    zone("UTC0");
    EXPECT_EQ(logging::rfc3339(t), "2023-11-14T22:13:20Z");
    // POSIX zone strings count hours west of Greenwich as positive, so -05:30 lies ahead of UTC:
    // 22:13:20 plus 5:30 is 03:43:20 on the next day. YST7 below is seven hours behind.
    zone("XST-05:30");
    EXPECT_EQ(logging::rfc3339(t), "2023-11-15T03:43:20+05:30");
    zone("YST7");
    EXPECT_EQ(logging::rfc3339(t), "2023-11-14T15:13:20-07:00");
}

TEST_F(LocalTime, RecordFieldsInFixedOrder)
{
    zone("UTC0");
    logging::Record record{1700000000, logging::Level::Info, "Initializing VRF relay for 'web'", "web"};
    EXPECT_EQ(logging::formatRecord(record, false),
              "time=\"2023-11-14T22:13:20Z\" level=info msg=\"Initializing VRF relay for 'web'\" "
              "file=\"orbin-vrf-relay [app=web]\"\n");
    // The time stays that of the first record. A msg of one plain letter goes bare, and an empty
    // app name still leaves its brackets.
    record.level = logging::Level::Fatal;
    record.msg = "x";
    record.appName = "";
    EXPECT_EQ(logging::formatRecord(record, false),
              "time=\"2023-11-14T22:13:20Z\" level=fatal msg=x file=\"orbin-vrf-relay [app=]\"\n");
}

TEST_F(LocalTime, TerminalRecordsEscapeControlCharactersToo)
{
    zone("UTC0");
    logging::Record record{1700000000, logging::Level::Error, "Invalid namespace 'a\x1b[2Jb'", "web"};
    std::string line = logging::formatRecord(record, true);
    // The doubled backslash expects four visible characters, \x1b, where the message had one
    // escape byte; the next check makes sure that the raw byte is gone.
    EXPECT_NE(line.find("Invalid namespace 'a\\x1b[2Jb'"), std::string::npos) << line;
    EXPECT_EQ(line.find("\x1b[2J"), std::string::npos) << line;
}

TEST(Text, DurationsInTheirShortestUnit)
{
    using namespace std::chrono;
    // Zero counts as seconds. Below a second the unit is ns, µs or ms, with trailing zeros of the
    // fraction dropped: 1250 µs is 1.25ms. From a minute up, smaller units stay even at zero, as
    // in 1h0m0s.
    EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
    EXPECT_EQ(formatDuration(nanoseconds(999)), "999ns");
    EXPECT_EQ(formatDuration(nanoseconds(215300)), "215.3µs");
    EXPECT_EQ(formatDuration(microseconds(1250)), "1.25ms");
    EXPECT_EQ(formatDuration(nanoseconds(1234567)), "1.234567ms");
    EXPECT_EQ(formatDuration(seconds(2)), "2s");
    EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
    EXPECT_EQ(formatDuration(seconds(90)), "1m30s");
    EXPECT_EQ(formatDuration(seconds(3600)), "1h0m0s");
}

TEST(Text, ListsInBrackets)
{
    EXPECT_EQ(formatList({"/usr/bin/socat", "-d", "-d"}), "[/usr/bin/socat -d -d]");
    EXPECT_EQ(formatList({}), "[]");
}

} // namespace
} // namespace nsferry
