/*
 * Converts bytes to padded Base64 and back, three bytes to four digits through a 24-bit group.
 * Decoding is strict: a wrong length, a foreign character or nonzero leftover bits give nullopt,
 * so each accepted text is exactly what the encoder would produce.
 */
#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vyn {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks bytes that are not digits, among them '=' and
// whitespace.
constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            // Bytes missing from the last group count as zero, so the shifts below are the same
            // for every group.
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // A group of n bytes fills n + 1 digits and the rest is padding: "M" (0x4D) gives the
            // group 0x4D0000, digits 19 and 16, so "TQ==".
            out += j <= n ? kAlphabet[group >> (18 - 6 * j) & 0x3F] : '=';
        }
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded input is refused here; empty input passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    const std::size_t digits = text.size() - padding;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::int8_t value = kDecode[static_cast<unsigned char>(text[i])];
        // Also catches a misplaced '=' or a third one at the end, since at most two are taken off
        // as padding.
        if (value < 0) return std::nullopt;
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16 & 0xFF);
            out += static_cast<char>(group >> 8 & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
        }
    }
    // The last group: 2 digits give one byte, 3 give two; the bits below them must be zero.
    switch (digits % 4) {
        case 0: return out;
        case 1: return std::nullopt;
        case 2:
            // Two digits hold 12 bits, 8 of them data. "TQ==" gives 0x4D0 and so 0x4D, while
            // "TR==" gives 0x4D1 and is refused.
            if (group & 0xF) return std::nullopt;
            out += static_cast<char>(group >> 4 & 0xFF);
            return out;
        default:
            // Three digits hold 18 bits: two bytes and 2 spare bits.
            if (group & 0x3) return std::nullopt;
            out += static_cast<char>(group >> 10 & 0xFF);
            out += static_cast<char>(group >> 2 & 0xFF);
            return out;
    }
}

}  // namespace vyn
