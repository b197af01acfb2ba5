// The value of one matched option, and the alternative each kind of option is held as. Apart from the
// grammar table, so that reading matches needs only the option keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "cli/keys.hpp"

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

}  // namespace vyn::cli
