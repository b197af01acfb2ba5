// What the parser matched, and the reader through which each command's extraction takes its values.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/keys.hpp"
#include "cli/match_value.hpp"

namespace vyn::cli {

// What the parser matched: the subcommand path and each option's value under its long name, defaults filled in.
struct CliMatches {
    std::vector<std::string> path;
    std::map<std::string, MatchValue, std::less<>> values;
};

// Reads the values an extraction needs; a missing or mistyped required value is remembered, not thrown.
class MatchReader {
public:
    explicit MatchReader(const CliMatches& matches) : matches_(matches) {}

    template <ValueKind K>
    std::optional<KindValueT<K>> optional(OptionKey<K> key) {
        auto it = matches_.values.find(key.long_name);
        if (it == matches_.values.end()) return std::nullopt;
        if (const auto* value = std::get_if<KindValueT<K>>(&it->second)) return *value;
        note_missing(key.long_name);
        return std::nullopt;
    }

    template <ValueKind K>
    KindValueT<K> required(OptionKey<K> key) {
        auto value = optional(key);
        if (!value) {
            note_missing(key.long_name);
            return {};
        }
        return *value;
    }

    const std::string& missing() const { return missing_; }

private:
    // Named as the record's field: the long name with "_" for "-".
    void note_missing(std::string_view long_name) {
        if (!missing_.empty()) return;
        missing_ = long_name;
        std::replace(missing_.begin(), missing_.end(), '-', '_');
    }

    const CliMatches& matches_;
    std::string missing_;
};

}  // namespace vyn::cli
