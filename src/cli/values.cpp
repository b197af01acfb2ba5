// Value conversion of the grammar's options.
#include "cli/values.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/decimal.hpp"
#include "common/text.hpp"

namespace vyn::cli {
namespace {

// A value of kind K, stored as the alternative that the record extraction reads for K.
template <ValueKind K>
MatchValue kind_value(KindValueT<K> value) {
    // Naming K at the call fixes the stored type: the argument is converted to KindValueT<K>
    // before it enters the variant, so it does not depend on the type of the caller's expression.
    return MatchValue(std::move(value));
}

std::string invalid_value(std::string_view raw, const OptionSpec& option) {
    return fmt::format("invalid value '{}' for '{}'", utf8_lossy(raw), option.display());
}

}  // namespace

std::string missing_value_message(const OptionSpec& option) {
    return fmt::format("a value is required for '{}' but none was supplied", option.display());
}

// Takes the option's display text rather than its spec; the raw value goes through utf8_lossy
// because an argument may hold arbitrary bytes.
std::string unexpected_value_message(std::string_view raw, std::string_view option_display) {
    return fmt::format("unexpected value '{}' for '{}' found; no more were expected", utf8_lossy(raw), option_display);
}

Result<MatchValue, std::string> convert_value(const OptionSpec& option, std::string_view raw) {
    // Paths are handled before the UTF-8 check because a file name may be any byte sequence; the
    // bytes are kept as given.
    if (option.kind() == ValueKind::Path) {
        // An empty path is worded as a missing value: there is nothing to use.
        if (raw.empty()) {
            return Err(missing_value_message(option));
        }
        return Ok(kind_value<ValueKind::Path>(std::string(raw)));
    }
    // From here on every kind needs valid text, so the cases below need no check of their own.
    if (!is_valid_utf8(raw)) return Err(std::string("invalid UTF-8 was detected in one or more arguments"));
    switch (option.kind()) {
        case ValueKind::Text: return Ok(kind_value<ValueKind::Text>(std::string(raw)));
        case ValueKind::U64: {
            auto n = app::parse_decimal_u64(raw);
            if (!n) return Err(fmt::format("{}: {}", invalid_value(raw, option), n.error()));
            return Ok(kind_value<ValueKind::U64>(*n));
        }
        case ValueKind::I32: {
            // Parsed in 64 bits first, so that a number just outside the target range gets the
            // message with the allowed bounds instead of a parse error.
            auto n = app::parse_decimal_i64(raw);
            if (!n) return Err(fmt::format("{}: {}", invalid_value(raw, option), n.error()));
            using I32 = KindValueT<ValueKind::I32>;
            constexpr int64_t lo = std::numeric_limits<I32>::min();
            constexpr int64_t hi = std::numeric_limits<I32>::max();
            if (*n < lo || *n > hi) {
                return Err(fmt::format("{}: {} is not in {}..={}", invalid_value(raw, option), *n, lo, hi));
            }
            // The cast cannot lose anything after the range check above.
            return Ok(kind_value<ValueKind::I32>(static_cast<I32>(*n)));
        }
        case ValueKind::Bool:
            // Only these exact lower-case words count; "True", "1" or an empty value get the error
            // listing the possible values.
            if (raw == "true") return Ok(kind_value<ValueKind::Bool>(true));
            if (raw == "false") return Ok(kind_value<ValueKind::Bool>(false));
            return Err(invalid_value(raw, option) + "\n  [possible values: true, false]");
        // A flag takes no value, so one given to it is reported as unexpected below. Path has
        // already returned and is listed only to complete the switch.
        case ValueKind::Flag:
        case ValueKind::Path: break;
    }
    return Err(unexpected_value_message(raw, option.display()));
}

}  // namespace vyn::cli
