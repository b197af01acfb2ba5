/*
 * Converts between UUID text and 16 bytes, with random values drawn from libuuid. Uuid::parse
 * chooses the form by total length alone, strips braces or the URN prefix, and leaves the
 * characters to parse_digits. A failure is a plain nullopt with no reason attached.
 */
#include "common/uuid_value.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace vyn {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, with hyphens required exactly at 8, 13, 18 and 23 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    std::array<uint8_t, 16> bytes{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Without `hyphenated` no slot is skipped, so a hyphen reaches hex_value, gives -1 and
        // fails.
        bool dash_slot = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash_slot) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(text[i]);
        // The bound on `nibble` keeps the write below inside the 16 bytes, whatever length is
        // passed in.
        if (v < 0 || nibble >= 32) return std::nullopt;
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    if (nibble != 32) return std::nullopt;
    return Uuid(bytes);
}

}  // namespace

Uuid Uuid::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), raw, bytes.size());
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 32) return parse_digits(text, false);
    if (text.size() == 36) return parse_digits(text, true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return parse_digits(text.substr(1, 36), true);
    }
    // 9 prefix bytes and 36 of hyphenated text make 45; 32 bare digits after the prefix make 41
    // and are refused.
    if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) {
        return parse_digits(text.substr(urn.size()), true);
    }
    return std::nullopt;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0xf]);
    }
    return out;
}

}  // namespace vyn
