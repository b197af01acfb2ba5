// Decimal integers as the command line and the agent's own files spell them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn::app {

// The standard decimal integer reading: "+" always allowed, "-" only for the signed reading; the failure
// is one of "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
Result<uint64_t, std::string> parse_decimal_u64(std::string_view text);
Result<uint32_t, std::string> parse_decimal_u32(std::string_view text);
Result<int64_t, std::string> parse_decimal_i64(std::string_view text);

}  // namespace vyn::app
