// What the SSH test servers share around the test account: key pairs, public-key lines for
// authorized_keys and known_hosts, and a data folder in the account's home.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_user.hpp"

namespace vyn::test {

// Makes a key pair (`file` and `file`.pub) of ssh-keygen's `type` ("ecdsa384" and "ecdsa521": ECDSA on
// that curve), in ssh-keygen's `format` ("PEM", "PKCS8"; OpenSSH's own when empty); "" means no
// passphrase. On failure returns false with the tool's output in `out`.
bool make_key(const std::filesystem::path& file, const std::string& passphrase, std::string* out,
              const std::string& type = "ed25519", const std::string& format = "");

// The first public-key line in `text` ("ssh-ed25519 AAAA..."), without its comment; "" when there is none.
std::string public_key_line(const std::string& text);

// Creates `name` in the account's home, owned by the account, and returns it; an empty path when the
// account has no home.
std::filesystem::path make_home_folder(const TestUser& user, const std::string& name);

}  // namespace vyn::test
