// Glob compiler and matcher. Matching fills a table over (token, text position) instead of
// backtracking, which is exponential in the worst case with several "*".
#include "core/glob_pattern.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/text.hpp"

namespace vyn {
namespace {

// Decodes UTF-8 into characters; invalid sequences become U+FFFD.
std::u32string decode(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::u32string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra && i + k < valid.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += 1 + extra;
    }
    return out;
}

bool is_separator(char32_t c) {
    return c == U'/';
}

// The position of the first "]" at or after `from`, or the end.
std::size_t find_close(const std::u32string& chars, std::size_t from) {
    for (std::size_t k = from; k < chars.size(); ++k) {
        if (chars[k] == U']') return k;
    }
    return chars.size();
}

enum class Outcome : std::uint8_t { Match, SubMismatch, WholeMismatch };

}  // namespace

std::string GlobError::text() const {
    return fmt::format("Pattern syntax error near position {}: {}", pos, reason);
}

Result<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
    const std::u32string chars = decode(pattern);
    const std::size_t n = chars.size();
    GlobPattern out;
    out.original_ = std::string(pattern);

    std::size_t i = 0;
    while (i < n) {
        const char32_t c = chars[i];
        if (c == U'?') {
            out.tokens_.push_back(Token{Kind::AnyChar, 0, {}});
            ++i;
        } else if (c == U'*') {
            if (auto stars = compile_stars(chars, i, out.tokens_); !stars) return Err(stars.error());
        } else if (c == U'[') {
            auto set = compile_set(chars, i);
            if (!set) return Err(set.error());
            out.tokens_.push_back(std::move(set).value());
        } else {
            out.tokens_.push_back(Token{Kind::Char, c, {}});
            ++i;
        }
    }
    return Ok(std::move(out));
}

Result<void, GlobError> GlobPattern::compile_stars(const std::u32string& chars, std::size_t& i,
                                                   std::vector<Token>& tokens) {
    const std::size_t n = chars.size();
    const std::size_t start = i;
    while (i < n && chars[i] == U'*') ++i;
    const std::size_t count = i - start;
    if (count > 2) return Err(GlobError{start + 2, std::string(kGlobWildcards)});
    if (count == 1) {
        tokens.push_back(Token{Kind::AnySequence, 0, {}});
        return ok();
    }
    // "**" must be a whole path component: preceded by the start or "/", followed by "/" or the end.
    if (!(start == 0 || is_separator(chars[start - 1]))) {
        return Err(GlobError{start - 1, std::string(kGlobRecursive)});
    }
    if (i + 1 == n && is_separator(chars[i])) {
        // A final "**/" is matched as written: any run of characters, then a "/" of the text.
        tokens.push_back(Token{Kind::AnySequence, 0, {}});
        return ok();
    }
    if (i < n && is_separator(chars[i])) {
        ++i;
    } else if (i != n) {
        return Err(GlobError{i, std::string(kGlobRecursive)});
    }
    const bool repeat = tokens.size() > 1 && tokens.back().kind == Kind::AnyRecursive;
    if (!repeat) tokens.push_back(Token{Kind::AnyRecursive, 0, {}});
    return ok();
}

Result<GlobPattern::Token, GlobError> GlobPattern::compile_set(const std::u32string& chars, std::size_t& i) {
    const std::size_t n = chars.size();
    auto parse_set = [&](std::size_t from, std::size_t to) {
        std::vector<CharRange> set;
        for (std::size_t k = from; k < to;) {
            if (k + 3 <= to && chars[k + 1] == U'-') {
                set.push_back({chars[k], chars[k + 2]});
                k += 3;
            } else {
                set.push_back({chars[k], chars[k]});
                k += 1;
            }
        }
        return set;
    };
    // The first character after "[" (or "[!") always belongs to the set, so "[]]" is a set of "]".
    if (i + 4 <= n && chars[i + 1] == U'!') {
        const std::size_t close = find_close(chars, i + 3);
        if (close < n) {
            Token token{Kind::Except, 0, parse_set(i + 2, close)};
            i = close + 1;
            return Ok(std::move(token));
        }
    } else if (i + 3 <= n && chars[i + 1] != U'!') {
        const std::size_t close = find_close(chars, i + 2);
        if (close < n) {
            Token token{Kind::Within, 0, parse_set(i + 1, close)};
            i = close + 1;
            return Ok(std::move(token));
        }
    }
    return Err(GlobError{i, std::string(kGlobInvalidRange)});
}

bool GlobPattern::set_contains(const Token& t, char32_t c) const {
    for (const auto& r : t.set) {
        if (r.first <= c && c <= r.last) return true;
    }
    return false;
}

bool GlobPattern::matches(std::string_view text_utf8) const {
    const std::u32string text = decode(text_utf8);
    const std::size_t len = text.size();
    const std::size_t ntok = tokens_.size();

    // next_sep[p]: the first separator at or after p, or len.
    std::vector<std::size_t> next_sep(len + 1, len);
    for (std::size_t p = len; p-- > 0;) next_sep[p] = is_separator(text[p]) ? p : next_sep[p + 1];

    // Table over (token, position), filled from the last token back: next[p] is the outcome of the
    // tokens after the current one from position p. WholeMismatch means the text ran out before a
    // token that needs a character; it ends the search, as no later start can do better.
    std::vector<Outcome> next(len + 1, Outcome::SubMismatch);
    next[len] = Outcome::Match;
    std::vector<Outcome> cur(len + 1);
    for (std::size_t t = ntok; t-- > 0;) {
        const Token& tok = tokens_[t];
        for (std::size_t p = len + 1; p-- > 0;) {
            if (tok.kind == Kind::AnySequence || tok.kind == Kind::AnyRecursive) {
                const Outcome empty = next[p];
                if (empty != Outcome::SubMismatch) {
                    cur[p] = empty;
                } else if (tok.kind == Kind::AnySequence) {
                    cur[p] = p < len ? cur[p + 1] : Outcome::SubMismatch;
                } else {
                    // "**" resumes only right after a separator, or swallows the rest of the text.
                    const std::size_t q = next_sep[p];
                    cur[p] = q < len ? cur[q + 1] : next[len];
                }
                continue;
            }
            if (p == len) {
                cur[p] = Outcome::WholeMismatch;
                continue;
            }
            const char32_t c = text[p];
            bool ok = false;
            switch (tok.kind) {
                case Kind::Char: ok = c == tok.ch; break;
                case Kind::AnyChar: ok = true; break;
                case Kind::Within: ok = set_contains(tok, c); break;
                case Kind::Except: ok = !set_contains(tok, c); break;
                default: break;
            }
            cur[p] = ok ? next[p + 1] : Outcome::SubMismatch;
        }
        std::swap(cur, next);
    }
    return next[0] == Outcome::Match;
}

}  // namespace vyn
