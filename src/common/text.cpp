// Text helpers: UTF-8 decoding is done here once, for quoting, trimming and counting.
#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vyn {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one scalar value at `i`, advancing it; kInvalid (advancing one byte) on a bad sequence.
char32_t decode(std::string_view s, size_t& i) {
    // Callers guarantee i < s.size(). Every path below advances i by at least one byte, which is
    // what ends their loops.
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    // The high bits of the lead byte give the sequence length, and the remaining low bits start
    // the code point.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        // Stray continuation bytes (0x80 to 0xBF) end up here too.
        ++i;
        return kInvalid;
    }
    if (i + len > s.size()) {
        ++i;
        return kInvalid;
    }
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82 and then 0x20AC,
    // the euro sign.
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skips only the lead byte, so the byte that broke the sequence is decoded afresh: C3
            // 41 gives one invalid byte and then "A".
            ++i;
            return kInvalid;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong; surrogates and values past U+10FFFF are refused as
    // well.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kInvalid;
    }
    i += len;
    return cp;
}

// Does no checking of its own; callers pass a decoded character or U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

// C0, DEL and C1.
bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The bidirectional embeddings, overrides and isolates: they reorder what follows them on the line.
bool is_bidi_control(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Characters shown escaped in debug form: controls, separators and format characters
// that would otherwise be invisible or break the line.
bool is_unprintable(char32_t cp) {
    if (is_control(cp)) return true;
    switch (cp) {
        case 0xAD:
        case 0x2028:
        case 0x2029:
        case 0xFEFF:
        case 0x200B:
        case 0x200C:
        case 0x200D:
        case 0x200E:
        case 0x200F:
        case 0x2060: return true;
        default:
            // Besides the bidirectional controls this covers the private use area and the last two
            // code points of every plane, such as U+1FFFF.
            return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xE000 && cp <= 0xF8FF) ||
                   (cp & 0xFFFE) == 0xFFFE;
    }
}

// The escaped form of one unprintable character, as the debug form writes it.
void append_escaped(std::string& out, char32_t cp) {
    switch (cp) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = decode(text, i);
        // Replaced before the tests below, so an invalid byte appears as U+FFFD and not as an
        // escape.
        if (cp == kInvalid) cp = 0xFFFD;
        if (cp == '"') {
            out += "\\\"";
        } else if (cp == '\\') {
            // Doubling the backslash keeps a literal \n in the text distinct from an escaped line
            // break.
            out += "\\\\";
        } else if (is_unprintable(cp)) {
            append_escaped(out, cp);
        } else {
            append_utf8(out, cp);
        }
    }
    out += '"';
    return out;
}

namespace {

// Calls `piece(text)` for each character of `text` as escape_controls writes it: the character itself, or its
// whole escape, so that a cut between pieces never splits an escape.
template <typename Piece>
void for_each_escaped_piece(std::string_view text, Piece&& piece) {
    std::string escape;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const char32_t cp = decode(text, i);
        if (cp != kInvalid && (is_control(cp) || is_bidi_control(cp))) {
            escape.clear();
            append_escaped(escape, cp);
            // The view points into a string reused for the next escape, so piece must copy what it
            // wants to keep.
            piece(std::string_view(escape));
        } else {
            // Passes the original bytes instead of re-encoding them, which leaves invalid bytes as
            // they were.
            piece(text.substr(start, i - start));
        }
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    // Only a starting size: escapes are longer than the characters they replace, and the string
    // grows for them.
    out.reserve(text.size());
    for_each_escaped_piece(text, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

bool has_control(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = decode(text, i);
        if (cp != kInvalid && is_control(cp)) return true;
    }
    return false;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // Items are joined as given, so quoting them is up to the caller.
        out += items[i];
    }
    out += ']';
    return out;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (decode(text, i) == kInvalid) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        char32_t cp = decode(text, i);
        if (cp == kInvalid) {
            // One replacement per rejected byte: a text ending in the cut-off sequence E2 82 gets
            // two.
            append_utf8(out, 0xFFFD);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// Returns a view into the input, so the caller's text must outlive it. Invalid bytes are not white
// space and stop the trimming.
std::string_view trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        char32_t cp = decode(text, next);
        if (!is_unicode_space(cp)) break;
        begin = next;
    }
    size_t end = begin;
    size_t i = begin;
    while (i < text.size()) {
        char32_t cp = decode(text, i);
        // Scans forward, since decode cannot step back, and remembers the end of the last
        // character that is not a space. For " a b " begin is 1 and end finishes at 4, giving "a
        // b"; a text of spaces only gives an empty view.
        if (!is_unicode_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

size_t char_count(std::string_view text) {
    size_t n = 0;
    size_t i = 0;
    while (i < text.size()) {
        // An invalid byte counts as one character, in line with how decode advances.
        decode(text, i);
        ++n;
    }
    return n;
}

std::string_view take_chars(std::string_view text, size_t chars) {
    size_t i = 0;
    // Stops at the end of the text, so asking for more characters than there are returns all of
    // it.
    for (size_t n = 0; n < chars && i < text.size(); ++n) decode(text, i);
    return text.substr(0, i);
}

std::string cut_cell(std::string_view text, size_t width) {
    std::string escaped = escape_controls(text);
    if (char_count(escaped) <= width) return escaped;
    // Reserves three characters for the dots; the test keeps the unsigned subtraction from
    // wrapping at small widths.
    const size_t keep = width >= 3 ? width - 3 : 0;
    std::string out;
    size_t kept = 0;
    bool full = false;
    // Walks the original text again, because in the escaped copy an escape can no longer be told
    // from ordinary characters. With width 8, "abcd", a line break and "efgh" escape to 10
    // characters, so keep is 5: "abcd" fits, the two-character \n would make 6, and the result is
    // "abcd...".
    for_each_escaped_piece(text, [&](std::string_view piece) {
        const size_t chars = char_count(piece);
        if (full || kept + chars > keep) {
            // Stays set, so that a shorter piece after the first one that did not fit cannot slip
            // in and leave a gap.
            full = true;
            return;
        }
        out.append(piece);
        kept += chars;
    });
    return out + "...";
}

std::string pad_right(std::string_view text, size_t width) {
    std::string out = escape_controls(text);
    // A text already at or over the width gets no padding and is not cut.
    for (size_t n = char_count(out); n < width; ++n) out.push_back(' ');
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Touches only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
        // stay intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vyn
