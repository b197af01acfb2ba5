// RFC 3339 texts: how instants are written, what parses, to which instant, and the reason given for what
// does not.
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vyn {
namespace {

TEST(ParseRfc3339, ReadsRfc3339WithAnyOffset) {
    struct Case {
        std::string text, utc;
    };
    // The offset is subtracted: 10:00 at +02:00 is 08:00 UTC, and 10:00 at minus 01:30 is 11:30.
    // That second case uses the Unicode minus sign U+2212, its literal split because the digits
    // after \x92 would be read as part of the hex escape. A tenth fraction digit is cut off, not
    // refused. Second 60 becomes the first second of the next minute and loses its fraction, so
    // 23:59:60.5 on 31 December is midnight exactly.
    for (const auto& c : std::vector<Case>{
             {"2026-12-14T10:00:00+02:00", "2026-12-14T08:00:00+00:00"},
             {"2026-12-14T10:00:00\xE2\x88\x92"
              "01:30",
              "2026-12-14T11:30:00+00:00"},
             {"2026-12-14t10:00:00z", "2026-12-14T10:00:00+00:00"},
             {"2026-12-14 10:00:00Z", "2026-12-14T10:00:00+00:00"},
             {"2026-12-14T10:00:12.345+00:00", "2026-12-14T10:00:12.345+00:00"},
             {"2026-12-14T10:00:12.1234567891-00:00", "2026-12-14T10:00:12.123456789+00:00"},
             {"2026-12-31T23:59:60.5Z", "2027-01-01T00:00:00+00:00"},
         }) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
        EXPECT_EQ(rfc3339(*t), c.utc) << c.text;
    }
}

// Both texts are well formed but lie outside the years 1677 to 2262 that the clock holds, so they
// parse to its nearest end instead of failing or wrapping round. The offset of the early one moves
// it even further back, before year 0 in UTC.
TEST(ParseRfc3339, ClampsInstantsBeyondTheClockRange) {
    auto late = parse_rfc3339("9999-12-31T23:59:59Z");
    auto early = parse_rfc3339("0000-01-01T00:00:00+23:59");
    ASSERT_TRUE(late.ok() && early.ok());
    EXPECT_EQ(*late, SysTime::max());
    EXPECT_EQ(*early, SysTime::min());
}

TEST(ParseRfc3339, NamesTheReasonOfARefusal) {
    struct Case {
        std::string text, reason;
    };
    // This is the reason when a character is of the wrong kind for its place, such as the missing
    // colon in +0200 or the space where an offset should start.
    const std::string invalid = "input contains invalid characters";
    // Too few characters for the next field counts as short, even when those present are wrong:
    // "abc" cannot fill a four-character year, while "tomorrow" can and is invalid instead.
    const std::string short_ = "premature end of input";
    // Here the digits are readable but the value is not possible: 2026 is no leap year, so 29
    // February is refused. Second 61 is refused while 60 is accepted as a leap second.
    const std::string range = "input is out of range";
    for (const auto& c : std::vector<Case>{
             {"tomorrow", invalid},
             {"", short_},
             {"abc", short_},
             {"2026", short_},
             {"2026-12-14", short_},
             {"2026-12-14T10:00:00", short_},
             {"2026-12-14T10:00:00.", short_},
             {"2026-12-14T10:00:00+02", short_},
             {"2026-12-14T10:00:00+02:0", short_},
             {"2026/12/14T10:00:00Z", invalid},
             {"2026-12-14X10:00:00Z", invalid},
             {"2026-12-14T10:00:00.x+00:00", invalid},
             {"2026-12-14T10:00:00+0200", invalid},
             {"2026-12-14T10:00:00 UTC", invalid},
             {"2026-13-01T00:00:00Z", range},
             {"2026-00-01T00:00:00Z", range},
             {"2026-02-29T00:00:00Z", range},
             {"2026-12-32T00:00:00Z", range},
             {"2026-12-14T24:00:00Z", range},
             {"2026-12-14T10:60:00Z", range},
             {"2026-12-14T10:00:61Z", range},
             {"2026-12-14T10:00:00+02:60", range},
             {"2026-12-14T10:00:00+24:00", range},
             {"2026-12-14T10:00:00Zjunk", "trailing input"},
             {"2026-12-14T10:00:00+00:00 ", "trailing input"},
         }) {
        auto t = parse_rfc3339(c.text);
        ASSERT_FALSE(t.ok()) << c.text;
        EXPECT_EQ(t.error(), c.reason) << c.text;
    }
}

TEST(Rfc3339, FormatsWithMinimalFractionAndParsesBack) {
    using namespace std::chrono;
    SysTime base = SysTime{seconds{1797478200}};  // 2026-12-17T03:30:00Z
    EXPECT_EQ(rfc3339(base), "2026-12-17T03:30:00+00:00");
    // The fraction is written in groups of three digits, as few as hold the value: 120 ms gives
    // .120, not .12, and 5 ns needs all nine.
    EXPECT_EQ(rfc3339(base + milliseconds{120}), "2026-12-17T03:30:00.120+00:00");
    EXPECT_EQ(rfc3339(base + microseconds{123456}), "2026-12-17T03:30:00.123456+00:00");
    EXPECT_EQ(rfc3339(base + nanoseconds{5}), "2026-12-17T03:30:00.000000005+00:00");
    // A failed parse becomes an empty optional, so the checks below can compare with an instant or
    // test for failure directly.
    auto parsed = [](const std::string& text) {
        auto t = parse_rfc3339(text);
        return t.ok() ? std::optional<SysTime>(*t) : std::nullopt;
    };
    // The first and last instants the clock holds print and read back too, whatever year a text names.
    EXPECT_EQ(rfc3339(SysTime::min()), "1677-09-21T00:12:43.145224192+00:00");
    EXPECT_EQ(rfc3339(SysTime::max()), "2262-04-11T23:47:16.854775807+00:00");
    // The two parsed texts cross a year boundary in UTC: the first is 1677-12-31T23:00, the second
    // 2262-01-01T01:00. Both fall in the years the clock holds only in part, so a range check on
    // the year alone would get them wrong.
    for (auto t : {base, base + milliseconds{120}, base + nanoseconds{123456789}, SysTime::min(), SysTime::max(),
                   *parsed("1678-01-01T00:00:00+01:00"), *parsed("2261-12-31T23:00:00-02:00")}) {
        EXPECT_EQ(parsed(rfc3339(t)), t);
    }
    EXPECT_EQ(parsed("2026-12-17T05:30:00+02:00"), base);
    EXPECT_EQ(parsed("2026-12-17T03:30:00Z"), base);
    EXPECT_FALSE(parsed("2026-02-30T00:00:00Z"));
    EXPECT_FALSE(parsed("yesterday"));
    EXPECT_FALSE(parsed("2026-12-17T03:30:00"));
}

}  // namespace
}  // namespace vyn
