// Glob patterns for exclusion lists: "?", "*", "**" as a whole path component, and [set] / [!set]
// with ranges. A pattern matches the whole text; "*", "**" and "?" also match "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vyn {

// A refused pattern: the character position (counted in Unicode characters) and the reason.
struct GlobError {
    std::size_t pos = 0;
    std::string reason;
    // "Pattern syntax error near position {pos}: {reason}"
    std::string text() const;
};

inline constexpr std::string_view kGlobInvalidRange = "invalid range pattern";
inline constexpr std::string_view kGlobWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobRecursive = "recursive wildcards must form a single path component";

class GlobPattern {
public:
    static Result<GlobPattern, GlobError> compile(std::string_view pattern);

    // Case-sensitive match of the whole text (UTF-8; invalid bytes count as U+FFFD).
    bool matches(std::string_view text) const;
    const std::string& original() const { return original_; }

private:
    struct CharRange {
        char32_t first;
        char32_t last;
    };
    enum class Kind { Char, AnyChar, AnySequence, AnyRecursive, Within, Except };
    struct Token {
        Kind kind;
        char32_t ch = 0;
        std::vector<CharRange> set;  // Within / Except; a single character is a range of one
    };

    // Parts of compile: each reads the pattern from `i` and moves `i` past what it used.
    static Result<void, GlobError> compile_stars(const std::u32string& chars, std::size_t& i,
                                                 std::vector<Token>& tokens);
    static Result<Token, GlobError> compile_set(const std::u32string& chars, std::size_t& i);

    bool set_contains(const Token& t, char32_t c) const;

    std::string original_;
    std::vector<Token> tokens_;
};

}  // namespace vyn
