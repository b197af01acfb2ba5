// Value conversion. The integer readings keep the usual left-to-right order of checks, so "99...9x" reports
// the overflow that happens before the bad character.
#include "cli/values.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/text.hpp"

namespace vyn::cli {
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

// A value of kind K, stored as the alternative that the record extraction reads for K.
template <ValueKind K>
MatchValue kind_value(KindValueT<K> value) {
    return MatchValue(std::move(value));
}

std::string invalid_value(std::string_view raw, const OptionSpec& option) {
    return fmt::format("invalid value '{}' for '{}'", utf8_lossy(raw), option.display());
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

std::string missing_value_message(const OptionSpec& option) {
    return fmt::format("a value is required for '{}' but none was supplied", option.display());
}

std::string unexpected_value_message(std::string_view raw, std::string_view option_display) {
    return fmt::format("unexpected value '{}' for '{}' found; no more were expected", utf8_lossy(raw), option_display);
}

Result<MatchValue, std::string> convert_value(const OptionSpec& option, std::string_view raw) {
    if (option.kind() == ValueKind::Path) {
        // An empty path is worded as a missing value: there is nothing to use.
        if (raw.empty()) {
            return Err(missing_value_message(option));
        }
        return Ok(kind_value<ValueKind::Path>(std::string(raw)));
    }
    if (!is_valid_utf8(raw)) return Err(std::string("invalid UTF-8 was detected in one or more arguments"));
    switch (option.kind()) {
        case ValueKind::Text: return Ok(kind_value<ValueKind::Text>(std::string(raw)));
        case ValueKind::U64: {
            auto n = parse_decimal_u64(raw);
            if (!n) return Err(fmt::format("{}: {}", invalid_value(raw, option), n.error()));
            return Ok(kind_value<ValueKind::U64>(*n));
        }
        case ValueKind::I32: {
            auto n = parse_decimal_i64(raw);
            if (!n) return Err(fmt::format("{}: {}", invalid_value(raw, option), n.error()));
            using I32 = KindValueT<ValueKind::I32>;
            constexpr int64_t lo = std::numeric_limits<I32>::min();
            constexpr int64_t hi = std::numeric_limits<I32>::max();
            if (*n < lo || *n > hi) {
                return Err(fmt::format("{}: {} is not in {}..={}", invalid_value(raw, option), *n, lo, hi));
            }
            return Ok(kind_value<ValueKind::I32>(static_cast<I32>(*n)));
        }
        case ValueKind::Bool:
            if (raw == "true") return Ok(kind_value<ValueKind::Bool>(true));
            if (raw == "false") return Ok(kind_value<ValueKind::Bool>(false));
            return Err(invalid_value(raw, option) + "\n  [possible values: true, false]");
        case ValueKind::Flag:
        case ValueKind::Path: break;
    }
    return Err(unexpected_value_message(raw, option.display()));
}

}  // namespace vyn::cli
