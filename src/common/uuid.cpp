/*
 * Turns UUID text into 16 bytes and back, and makes new random values through libuuid.
 * Uuid::parse_explained picks the accepted form from the outer marks, then hands parse_body the
 * whole text with the bounds of the inner part, so that error positions count from the start of
 * what the caller passed. Uuid::parse takes the same path and drops the reason.
 */
#include "common/uuid.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace vyn {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character that starts at byte `at` (a whole UTF-8 sequence) and its position from 1.
std::string invalid_character(std::string_view text, size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte tells how many bytes to quote, so a two-byte `é` is shown whole; a stray
    // continuation byte (0x80 to 0xBF) counts as one.
    size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    len = std::min(len, text.size() - at);
    return fmt::format("invalid character: found `{}` at {}", text.substr(at, len), char_count(text.substr(0, at)) + 1);
}

// ORs into the byte, so the array must start zeroed and each nibble be written once: "a7" gives
// 0xa0, then 0xa7.
void put_nibble(std::array<uint8_t, 16>& bytes, size_t nibble, int v) {
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
}

// `body` starts at byte `offset` of `text`; `wrapped` (braces or the URN prefix) allows only the
// hyphenated form.
Result<Uuid, std::string> parse_body(std::string_view text, size_t offset, size_t body_size, bool wrapped) {
    std::string_view body = text.substr(offset, body_size);
    // Characters come before lengths: a bad character is reported first, and the hex_value calls
    // further down cannot return -1.
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '-' && hex_value(body[i]) < 0) return Err(invalid_character(text, offset + i));
    }
    std::array<uint8_t, 16> bytes{};
    if (body.find('-') == std::string_view::npos) {
        if (body.size() != 32) {
            return Err(fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
        }
        // Only a body of the right length gets here: 32 digits in braces fail with this text, 31
        // with the length message.
        if (wrapped) return Err(std::string("failed to parse a UUID"));
        for (size_t i = 0; i < 32; ++i) put_nibble(bytes, i, hex_value(body[i]));
        return Uuid(bytes);
    }
    static constexpr size_t kGroupLengths[] = {8, 4, 4, 4, 12};
    size_t groups = static_cast<size_t>(std::count(body.begin(), body.end(), '-')) + 1;
    if (groups != 5) return Err(fmt::format("invalid group count: expected 5, found {}", groups));
    size_t start = 0, nibble = 0;
    for (size_t g = 0; g < 5; ++g) {
        // Exactly four hyphens are present, so find succeeds for the first four groups. Checking
        // the length before writing keeps `nibble` below 32, since 8+4+4+4+12 = 32.
        size_t stop = g < 4 ? body.find('-', start) : body.size();
        if (stop - start != kGroupLengths[g]) {
            return Err(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1, kGroupLengths[g],
                                   stop - start));
        }
        for (size_t i = start; i < stop; ++i) put_nibble(bytes, nibble++, hex_value(body[i]));
        start = stop + 1;
    }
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
    auto parsed = parse_explained(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

Result<Uuid, std::string> Uuid::parse_explained(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // The prefix match is case-sensitive: "URN:UUID:..." falls through and fails on its `U` at
    // position 1.
    if (text.substr(0, urn.size()) == urn) return parse_body(text, urn.size(), text.size() - urn.size(), true);
    bool opens = !text.empty() && text.front() == '{';
    bool closes = !text.empty() && text.back() == '}';
    if (opens || closes) {
        if (!opens || !closes || text.size() < 2) return Err(std::string("failed to parse a UUID"));
        return parse_body(text, 1, text.size() - 2, true);
    }
    return parse_body(text, 0, text.size(), false);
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

std::string new_uuid() {
    return Uuid::random().to_string();
}

}  // namespace vyn
