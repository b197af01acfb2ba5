// RFC 3339 timestamps in UTC as the agent stores and prints them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-17T03:25:00.123+00:00": offset "+00:00", fraction of 0, 3, 6 or 9 digits as needed.
std::string rfc3339(SysTime t);

// An RFC 3339 date and time with offset ("T", "t" or a blank between date and time). Failure reasons:
// "input is out of range", "premature end of input", "input contains invalid characters", "trailing input".
// Instants beyond what SysTime holds (years 0000-9999 parse) are clamped to its ends, which keeps comparisons
// with the current time right.
Result<SysTime, std::string> parse_rfc3339(std::string_view text);

// "2026-12-17T03:25:00.123456" (UTC, six fraction digits, no zone), the log line's time.
std::string utc_log_time(std::chrono::system_clock::time_point t);

}  // namespace vyn
