// The integer readings keep the usual left-to-right order of checks, so "99...9x" reports the overflow
// that happens before the bad character.
#include "app/decimal.hpp"

#include <limits>

namespace vyn::app {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Splits off one leading sign; a sign alone is an invalid digit.
Result<std::string_view, std::string> strip_sign(std::string_view text, bool allow_minus, bool& negative) {
    negative = false;
    if (text.empty()) return Err(std::string(kEmpty));
    char first = text.front();
    if ((first == '+' || first == '-') && text.size() == 1) return Err(std::string(kInvalidDigit));
    if (first == '+') return Ok(text.substr(1));
    if (first == '-' && allow_minus) {
        negative = true;
        return Ok(text.substr(1));
    }
    return Ok(text);
}

// Digits only, checked left to right, failing with `too_big` as soon as the value would pass `limit`.
Result<uint64_t, std::string> parse_magnitude(std::string_view digits, uint64_t limit, std::string_view too_big) {
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Err(std::string(kInvalidDigit));
        auto digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return Err(std::string(too_big));
        value = value * 10 + digit;
    }
    return Ok(value);
}

}  // namespace

Result<uint64_t, std::string> parse_decimal_u64(std::string_view text) {
    bool negative = false;
    auto digits = strip_sign(text, false, negative);
    if (!digits) return Err(digits.error());
    return parse_magnitude(*digits, std::numeric_limits<uint64_t>::max(), kTooLarge);
}

Result<uint32_t, std::string> parse_decimal_u32(std::string_view text) {
    bool negative = false;
    auto digits = strip_sign(text, false, negative);
    if (!digits) return Err(digits.error());
    auto value = parse_magnitude(*digits, std::numeric_limits<uint32_t>::max(), kTooLarge);
    if (!value) return Err(value.error());
    return Ok(static_cast<uint32_t>(*value));
}

Result<int64_t, std::string> parse_decimal_i64(std::string_view text) {
    bool negative = false;
    auto digits = strip_sign(text, true, negative);
    if (!digits) return Err(digits.error());
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    auto magnitude = parse_magnitude(*digits, negative ? max + 1 : max, negative ? kTooSmall : kTooLarge);
    if (!magnitude) return Err(magnitude.error());
    // Unsigned negation is modular, so the magnitude 2^63 becomes the lowest int64 value.
    return Ok(static_cast<int64_t>(negative ? 0 - *magnitude : *magnitude));
}

}  // namespace vyn::app
