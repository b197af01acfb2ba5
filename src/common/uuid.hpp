// UUIDs: a 128-bit value (the key of the transfer queue's maps and the hooks' transfer id) and the
// random ids of new jobs, runs and temporary files as lower-case hyphenated text.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn {

class Uuid {
public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random (version 4) UUID.
    static Uuid random();

    // Accepts the hyphenated form (either case), 32 hex digits, the hyphenated form in braces, and
    // "urn:uuid:" followed by the hyphenated form; nullopt for anything else.
    static std::optional<Uuid> parse(std::string_view text);
    // The same forms; a failure says why, e.g. "invalid group count: expected 5, found 3".
    // Positions count characters from 1.
    static Result<Uuid, std::string> parse_explained(std::string_view text);

    // Hyphenated lower-case text, 36 characters.
    std::string to_string() const;

    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

// A new random (version 4) UUID as lower-case hyphenated text.
std::string new_uuid();

}  // namespace vyn

template <>
struct std::hash<vyn::Uuid> {
    size_t operator()(const vyn::Uuid& id) const noexcept {
        // Random UUIDs are uniform already: fold the 16 bytes into one word.
        uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes()[i];
        for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes()[i];
        return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
    }
};
