// What kind of key a private-key file holds, read from the parts that are never encrypted.
#pragma once

#include <filesystem>
#include <string_view>

namespace vyn {

// Whether the text is an RSA private key: PEM "BEGIN RSA PRIVATE KEY", an unencrypted PKCS#8 key
// ("BEGIN PRIVATE KEY") of algorithm rsaEncryption, or an OpenSSH-format key whose public key blob names
// ssh-rsa. An encrypted PKCS#8 key cannot be told without its passphrase and is not one.
bool is_rsa_private_key(std::string_view text);

// The same for a file; a file that cannot be read is not one.
bool is_rsa_private_key_file(const std::filesystem::path& path);

}  // namespace vyn
