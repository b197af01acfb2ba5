#include "core/protocols/ssh_key_file.hpp"

#include <algorithm>
#include <string>

#include "common/base64.hpp"
#include "common/file_text.hpp"
#include "core/protocols/ssh_wire.hpp"
#include "crypto/openssl.hpp"

namespace vyn {
namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";

// The key type that an OpenSSH-format private key's public key names ("openssh-key-v1" followed by the
// cipher, KDF and its options, the key count and the first public key blob, all unencrypted).
std::string_view openssh_key_type(std::string_view blob) {
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    if (!blob.starts_with(kMagic)) return {};
    blob.remove_prefix(kMagic.size());
    for (int i = 0; i < 3; ++i) {
        if (!take_ssh_string(blob)) return {};
    }
    const auto count = take_ssh_uint32(blob);
    if (!count || *count < 1) return {};
    auto public_key = take_ssh_string(blob);
    if (!public_key) return {};
    return take_ssh_string(*public_key).value_or(std::string_view());
}

// An unencrypted PKCS#8 key ("BEGIN PRIVATE KEY") whose algorithm is rsaEncryption. The encrypted form
// fails to read without its passphrase.
bool is_rsa_pkcs8_key(std::string_view text) {
    if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) return false;
    const auto key = crypto::parse_pem_private_key(text);
    return key && EVP_PKEY_get_base_id(key->get()) == EVP_PKEY_RSA;
}

}  // namespace

bool is_rsa_private_key(std::string_view text) {
    if (text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos) return true;
    if (is_rsa_pkcs8_key(text)) return true;
    const std::size_t begin = text.find(kOpensshBegin);
    if (begin == std::string_view::npos) return false;
    const std::size_t body = begin + kOpensshBegin.size();
    const std::size_t end = text.find(kOpensshEnd, body);
    if (end == std::string_view::npos) return false;
    std::string base64(text.substr(body, end - body));
    std::erase_if(base64, [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
    const auto blob = base64_decode(base64);
    return blob && openssh_key_type(*blob) == "ssh-rsa";
}

bool is_rsa_private_key_file(const std::filesystem::path& path) {
    const auto text = read_small_utf8_file(path);
    return text && is_rsa_private_key(*text);
}

}  // namespace vyn
