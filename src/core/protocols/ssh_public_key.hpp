// SSH public key blobs as OpenSSH reads them in known_hosts: which blobs are keys at all, and one way of
// writing each key, so that two blobs of the same key compare equal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn {

enum class SshKeyKind { Ed25519, Ed25519Sk, Ecdsa, EcdsaSk, Rsa, Dsa, Certificate };

// A key type as a known_hosts line names it (names only, as OpenSSH takes them there).
struct SshKeyType {
    SshKeyKind kind;
    std::string_view curve;  // ECDSA: "nistp256", "nistp384" or "nistp521"
    std::string_view name;   // the key's usual name: "ssh-rsa" for "rsa-sha2-512" too
};

// The type a known_hosts line's type field names; nothing for a name OpenSSH does not know.
std::optional<SshKeyType> ssh_key_type_named(std::string_view name);

struct SshPublicKey {
    SshKeyType type;
    // The blob with the type's usual name and numbers without extra leading zeros; empty for a
    // certificate, whose signature is not checked here.
    std::string canonical;
};

// A key blob read as OpenSSH reads one: its type string (a name, or for the plain types other than ECDSA
// a short name such as "ED25519", case aside), then fields that must read as a key of that type (an
// ed25519 key of 32 bytes, a valid point on the named curve, RSA with a modulus of at least 1024 bits,
// numbers that are not negative nor over 16384 bits) and nothing after them. Nothing when it does not.
std::optional<SshPublicKey> read_ssh_public_key(std::string_view blob);

}  // namespace vyn
