// The cron notation: field counts, the dialect of each field, errors and the next-occurrence search.
#include "jobs/cron.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace vyn {
namespace {

SysTime at(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t.ok()) << text;
    return t.ok() ? *t : SysTime{};
}

std::string next_text(std::string_view schedule, const char* after) {
    auto s = normalize_cron_expression(schedule);
    if (!s) return "error: " + s.error();
    auto next = s->next_after(at(after));
    return next ? rfc3339(*next) : "none";
}

std::string invalid(std::string_view schedule) {
    return "error: Invalid cron expression '" + std::string(schedule) +
           "': Invalid expression: Invalid cron expression.";
}

struct NextCase {
    std::string schedule;
    const char* after;
    std::string expected;
};

TEST(CronSchedule, NextOccurrenceFollowsEachField) {
    // 2026-12-14 is a Monday.
    for (const auto& c : std::vector<NextCase>{
             // Five fields: second 0, every year.
             {"*/15 * * * *", "2026-12-14T10:07:30+00:00", "2026-12-14T10:15:00+00:00"},
             {"*/15 * * * *", "2026-12-14T10:45:00+00:00", "2026-12-14T11:00:00+00:00"},
             {"0 * * * *", "2026-12-14T10:00:12.345+00:00", "2026-12-14T11:00:00+00:00"},
             // Strictly after, and a fraction is dropped before stepping one second on.
             {"0 0 * * * * *", "2026-12-14T10:00:00+00:00", "2026-12-14T11:00:00+00:00"},
             {"0 0 * * * * *", "2026-12-14T09:59:59.999+00:00", "2026-12-14T10:00:00+00:00"},
             {"* * * * * * *", "2026-12-14T10:00:00.5+00:00", "2026-12-14T10:00:01+00:00"},
             // Seconds field of the seven-field form.
             {"5,10-12 * * * * * *", "2026-12-14T10:00:10+00:00", "2026-12-14T10:00:11+00:00"},
             {"5,10-12 * * * * * *", "2026-12-14T10:00:12+00:00", "2026-12-14T10:01:05+00:00"},
             // Day of week 1-7 from Sunday: 2-6 is Monday to Friday, 1-5 Sunday to Thursday.
             {"0 9 * * 2-6", "2026-12-18T09:00:00+00:00", "2026-12-21T09:00:00+00:00"},
             {"0 9 * * 1-5", "2026-12-17T09:00:00+00:00", "2026-12-20T09:00:00+00:00"},
             {"0 9 * * 7", "2026-12-14T00:00:00+00:00", "2026-12-19T09:00:00+00:00"},
             // Names, in any case, singly and in ranges.
             {"0 9 * * MON-wed", "2026-12-16T09:00:00+00:00", "2026-12-21T09:00:00+00:00"},
             {"0 9 * * Saturday", "2026-12-14T00:00:00+00:00", "2026-12-19T09:00:00+00:00"},
             {"0 0 1 feb-Mar *", "2026-12-14T00:00:00+00:00", "2027-02-01T00:00:00+00:00"},
             {"0 0 1 JULY *", "2026-12-14T00:00:00+00:00", "2027-07-01T00:00:00+00:00"},
             // Steps: over "*", over a range, and from a single value to the end of the range.
             {"0 */7 * * *", "2026-12-14T21:00:00+00:00", "2026-12-15T00:00:00+00:00"},
             {"10-40/15 * * * *", "2026-12-14T10:25:00+00:00", "2026-12-14T10:40:00+00:00"},
             {"10-40/15 * * * *", "2026-12-14T10:40:00+00:00", "2026-12-14T11:10:00+00:00"},
             {"50/5 * * * *", "2026-12-14T10:56:00+00:00", "2026-12-14T11:50:00+00:00"},
             {"0 0 ? * ?", "2026-12-14T10:00:00+00:00", "2026-12-15T00:00:00+00:00"},
             // Across month and year ends.
             {"0 0 1 * *", "2026-12-14T10:00:00+00:00", "2027-01-01T00:00:00+00:00"},
             {"59 23 31 12 *", "2026-12-31T23:59:00+00:00", "2027-12-31T23:59:00+00:00"},
             {"0 0 31 * *", "2027-04-01T00:00:00+00:00", "2027-05-31T00:00:00+00:00"},
             // 29 February: only in leap years.
             {"0 12 29 2 *", "2026-12-14T00:00:00+00:00", "2028-02-29T12:00:00+00:00"},
             {"0 12 29 2 *", "2028-02-29T12:00:00+00:00", "2032-02-29T12:00:00+00:00"},
             {"0 0 30 2 *", "2026-12-14T00:00:00+00:00", "none"},
             // Both day fields must match: the 13th when it is a Friday.
             {"0 0 13 * fri", "2026-12-14T00:00:00+00:00", "2027-08-13T00:00:00+00:00"},
             // Year field: six fields read the sixth as the year.
             {"30 2 * * * 2027", "2026-12-14T10:00:00+00:00", "2027-01-01T02:30:00+00:00"},
             {"30 2 * * * 2027", "2027-12-31T02:30:00+00:00", "none"},
             {"30 2 * * * 2027", "2028-01-01T00:00:00+00:00", "none"},
             {"0 0 0 1 1 * 2030,2040-2050/5", "2041-01-01T00:00:00+00:00", "2045-01-01T00:00:00+00:00"},
             {"0 0 0 1 1 * 2020-2040", "2033-06-01T00:00:00+00:00", "2034-01-01T00:00:00+00:00"},
             {"0 0 0 1 1 * 2020-2040", "2040-06-01T00:00:00+00:00", "none"},
             {"0 0 0 1 1 * 2100", "2099-06-01T00:00:00+00:00", "2100-01-01T00:00:00+00:00"},
             {"* * * * * *", "2100-12-31T23:59:00+00:00", "none"},
             {"0 0 1 1 *", "1960-05-05T00:00:00+00:00", "1970-01-01T00:00:00+00:00"},
             // Own spacing of the schedule text survives normalisation.
             {"  0\t9 *  *\n* ", "2026-12-14T00:00:00+00:00", "2026-12-14T09:00:00+00:00"},
         }) {
        EXPECT_EQ(next_text(c.schedule, c.after), c.expected) << c.schedule << " after " << c.after;
    }
}

TEST(CronSchedule, NextOccurrenceOfAnHourlyScheduleHitsEveryHour) {
    auto s = normalize_cron_expression("0 0 * * * * *");
    ASSERT_TRUE(s.ok());
    SysTime t = at("2026-12-31T20:30:00+00:00");
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        auto next = s->next_after(t);
        ASSERT_TRUE(next.has_value());
        seen.push_back(rfc3339(*next));
        t = *next;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2026-12-31T21:00:00+00:00", "2026-12-31T22:00:00+00:00",
                                              "2026-12-31T23:00:00+00:00", "2027-01-01T00:00:00+00:00",
                                              "2027-01-01T01:00:00+00:00"}));
}

TEST(NormalizeCronExpression, RefusesWrongFieldCounts) {
    for (const auto& [text, count] : std::vector<std::pair<std::string, int>>{
             {"", 0},
             {"   ", 0},
             {"@hourly", 1},
             {"* * * *", 4},
             {"1 2 3 4 5 6 7 8", 8},
             {"1\xE3\x80\x80"
              "2\xE2\x80\xA8"
              "3\x0B"
              "4 5 6 7 8",
              8},  // any Unicode white space splits fields
         }) {
        auto r = normalize_cron_expression(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "Expected 5-7 cron fields, got " + std::to_string(count)) << text;
    }
}

TEST(NormalizeCronExpression, RefusesWhatTheDialectDoesNotHold) {
    for (const std::string text : {
             "61 * * * *",       // minute out of range
             "* 24 * * *",       // hour out of range
             "* * 0 * *",        // day of month starts at 1
             "* * 32 * *",       // past the longest month
             "* * * 13 *",       // month out of range
             "* * * * 0",        // day of week starts at 1 (Sunday)
             "* * * * 8",        // and ends at 7
             "* * * * * 1969",   // year before 1970
             "* * * * * 2101",   // year after 2100
             "60 * * * * * *",   // second out of range
             "*/0 * * * *",      // step of 0
             "5-1 * * * *",      // range start above its end
             "* * * * fri-mon",  // named range start above its end
             "* * * mon *",      // a day name in the month field
             "* * * * jan",      // a month name in the day-of-week field
             "jan * * * *",      // a name in a field without names
             "* * * * tues",     // no day name
             "* * * sept *",     // no month name
             "1,,2 * * * *",     // empty list item
             "1, * * * *",       // trailing comma
             "-5 * * * *",       // range without start
             "1-2-3 * * * *",    // two dashes
             "*/2/2 * * * *",    // two steps
             "*/x * * * *",      // step that is no number
             "+5 * * * *",       // sign
             "0 30 2 * * *",     // six fields read as minute first: hour 30
             "*\f*\f*\f*\f*",    // form feeds are no field separators of the parser
             "*\xE2\x80\x83*\xE2\x80\x83*\xE2\x80\x83*\xE2\x80\x83*",  // em spaces likewise
             "*\xC2\xA0* * * *",  // five fields counting the no-break space, which the parser refuses
         }) {
        EXPECT_EQ(next_text(text, "2026-12-14T00:00:00+00:00"), invalid(text)) << text;
    }
}

TEST(NormalizeCronExpression, AcceptsNamesListsAndBothQuestionMarks) {
    for (const std::string text : {
             "0 0 1 January,FEB,mar-Apr,12 *",
             "0 0 ? * SUN,Monday,tue-SAT",
             "0,30 */6 1-31/2 * * 2026-2100/2",
             "00 09 * * *",
             "0 0 0 ? * ? *",
         }) {
        EXPECT_TRUE(normalize_cron_expression(text).ok()) << text;
    }
}

}  // namespace
}  // namespace vyn
