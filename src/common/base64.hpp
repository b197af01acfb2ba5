// Standard base64 (RFC 4648, with padding), as OpenSSH writes keys and hashes in its text files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn {

std::string base64_encode(std::string_view bytes);

// The bytes of a padded base64 text; nothing for any other character, a wrong length or bits left
// over after the last byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vyn
