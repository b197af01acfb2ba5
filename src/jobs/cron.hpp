// The agent's cron notation: schedule texts of 5, 6 or 7 fields, parsed into sets of matching values,
// and the next occurrence of a schedule after a given time (UTC, whole seconds).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"

namespace vyn {

// A seven-field schedule: second, minute, hour, day of month, month, day of week (1 = Sunday), year.
class CronSchedule {
public:
    // Parses the seven-field text (fields separated by blanks, tabs, CR or LF); none when it does not parse.
    static std::optional<CronSchedule> parse(std::string_view seven_fields);
    static std::optional<CronSchedule> from_fields(const std::array<std::string_view, 7>& fields);

    // The first occurrence strictly after `t` (its fraction dropped), or none when no allowed year is left.
    std::optional<SysTime> next_after(SysTime t) const;

    static constexpr int kFirstYear = 1970;
    static constexpr int kLastYear = 2100;

private:
    // Bit v - min of each field is set when value v matches.
    uint64_t seconds_ = 0;
    uint64_t minutes_ = 0;
    uint32_t hours_ = 0;
    uint32_t days_ = 0;
    uint16_t months_ = 0;
    uint8_t weekdays_ = 0;
    std::array<uint64_t, 3> years_{};

    bool year_matches(int year) const;
    std::optional<int> first_second_of_day(int hour, int minute, int second) const;
};

// A job's schedule text: 5 fields (minute hour day month weekday), 6 (the same and year) or 7 (second first).
// Failures: "Expected 5-7 cron fields, got {}" and "Invalid cron expression '{}': {}".
Result<CronSchedule, std::string> normalize_cron_expression(std::string_view schedule);

}  // namespace vyn
