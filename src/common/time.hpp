// RFC 3339 timestamps in UTC as the agent stores and prints them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vyn {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-17T03:25:00.123+00:00": offset "+00:00", fraction of 0, 3, 6 or 9 digits as needed.
std::string rfc3339(SysTime t);
std::string now_rfc3339();

// Parses an RFC 3339 text with any offset; nullopt when it is not one.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// "2026-12-17T03:25:00.123456" (UTC, six fraction digits, no zone), the log line's time.
std::string utc_log_time(std::chrono::system_clock::time_point t);

}  // namespace vyn
