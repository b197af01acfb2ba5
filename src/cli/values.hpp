// Conversion of one option value from its raw argument into the option's kind, with the usage error's wording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cli/grammar.hpp"
#include "common/result.hpp"

namespace vyn::cli {

using MatchValue = std::variant<bool, std::string, std::filesystem::path, uint64_t, int32_t>;

// The alternative of MatchValue that convert_value makes for each kind of option.
template <ValueKind K>
struct KindValue;
template <>
struct KindValue<ValueKind::Flag> {
    using type = bool;
};
template <>
struct KindValue<ValueKind::Bool> {
    using type = bool;
};
template <>
struct KindValue<ValueKind::Path> {
    using type = std::filesystem::path;
};
template <>
struct KindValue<ValueKind::Text> {
    using type = std::string;
};
template <>
struct KindValue<ValueKind::U64> {
    using type = uint64_t;
};
template <>
struct KindValue<ValueKind::I32> {
    using type = int32_t;
};
template <ValueKind K>
using KindValueT = typename KindValue<K>::type;

// Fails with the error message (without "error: ") that names the value and the option.
Result<MatchValue, std::string> convert_value(const OptionSpec& option, std::string_view raw);

// "a value is required for '--config <CONFIG>' but none was supplied"
std::string missing_value_message(const OptionSpec& option);

// "unexpected value 'yes' for '--daemon' found; no more were expected", for an option that takes no value.
std::string unexpected_value_message(std::string_view raw, std::string_view option_display);

}  // namespace vyn::cli
