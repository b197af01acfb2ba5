// SSH wire-format fields (RFC 4251: uint32 and length-prefixed string) read out of key blobs and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn {

// Takes a big-endian uint32 from the front of `data`; nothing when too few bytes are left.
inline std::optional<std::uint32_t> take_ssh_uint32(std::string_view& data) {
    if (data.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[i]);
    data.remove_prefix(4);
    return value;
}

// Takes a length-prefixed string from the front of `data`; nothing when it runs past the end.
inline std::optional<std::string_view> take_ssh_string(std::string_view& data) {
    std::string_view rest = data;
    const auto length = take_ssh_uint32(rest);
    if (!length || *length > rest.size()) return std::nullopt;
    data = rest.substr(*length);
    return rest.substr(0, *length);
}

// A length-prefixed string of `bytes`.
inline std::string ssh_string(std::string_view bytes) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(bytes.size() >> shift & 0xFF);
    return out.append(bytes);
}

}  // namespace vyn
