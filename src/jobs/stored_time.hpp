// Reads the RFC 3339 run times stored in job rows and names the reason when a text is refused,
// so the scheduler's warning can say what is wrong with a stored next_run_at.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"

namespace vyn {

// An RFC 3339 date and time with offset ("T", "t" or a blank between date and time). Failure reasons:
// "input is out of range", "premature end of input", "input contains invalid characters", "trailing input".
// Instants beyond what SysTime holds (years 0000-9999 parse) are clamped to its ends, which keeps comparisons
// with the current time right.
Result<SysTime, std::string> parse_stored_time(std::string_view text);

}  // namespace vyn
