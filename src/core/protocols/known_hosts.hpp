// OpenSSH known_hosts files: their lines read as OpenSSH's client reads them, and the look-ups of the
// host-key check, which give OpenSSH's client's verdict, and the order in which host-key types are asked
// for. The name looked up is `host` for port 22 and `[host]:port` for any other port (as in OpenSSH,
// `[host]:22` is no name of port 22); a line applies to it when one of its comma-separated patterns (`*`,
// `?`, case aside) matches and none of its negated ones (`!pattern`) does, or when its hashed name
// (`|1|salt|hash`) is exactly that name's. Only when no line applies to
// `[host]:port` does a line of the bare host holding the offered key vouch for that port.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn {

enum class KnownHostMarker { None, Revoked, CertAuthority };

struct KnownHostLine {
    std::size_t number = 0;  // 1-based, in its file
    KnownHostMarker marker = KnownHostMarker::None;
    std::string hosts;     // as written: patterns separated by ",", or one hashed name
    std::string key_type;  // the key's type by its usual name ("ssh-ed25519", "ssh-rsa" for rsa-sha2-256 too)
    // The key blob as OpenSSH writes it (its type's usual name, numbers without extra leading zeros), so
    // two ways of writing one key compare equal. Empty for a certificate, which never vouches here.
    std::string key;
};

// The entries of a known_hosts text as OpenSSH reads them: an optional marker, the host field, the key
// type and the base64 key (white space inside it skipped), then an optional comment. Comments, blank
// lines and lines OpenSSH skips (unknown markers, unknown key types, keys that do not read as their
// type) are left out.
std::vector<KnownHostLine> parse_known_hosts(std::string_view text);

// The name a server's entry is recorded under: the bare host for port 22, "[host]:port" otherwise.
std::string known_host_name(std::string_view host, int port);

// Whether a host field applies to `name`: a hashed field "|1|base64(salt)|base64(HMAC-SHA1(salt, name))"
// with a salt of 20 bytes is exactly name's; otherwise one of its comma-separated patterns matches `name`
// (`*` any run of characters, `?` any one, ASCII case aside) and none of its negated patterns does.
bool host_field_names(std::string_view field, std::string_view name);

struct KnownHostsFile {
    std::filesystem::path path;
    std::vector<KnownHostLine> lines;
    // Why a file that exists was not read ("Permission denied", "Is a directory", "not a regular file").
    std::optional<std::string> read_error = std::nullopt;
    // A FIFO or a device: OpenSSH would read whatever it gives (waiting for a FIFO's writer), which may
    // refuse the key, so no verdict stands without it.
    bool unread_content = false;
};

// The files in order; one that does not exist or cannot be read holds nothing.
std::vector<KnownHostsFile> read_known_hosts_files(const std::vector<std::filesystem::path>& paths);

// The host-key types recorded for this host and port, in the agent's order of preference (ed25519, ECDSA
// on 256, 384, 521 bits, RSA), as OpenSSH orders them. On another port the bare host's entries do not
// count: OpenSSH asks for this port's types only.
std::vector<std::string> recorded_key_types(const std::vector<KnownHostsFile>& files, std::string_view host, int port);

// The host-key algorithms to ask the server for, each once, as OpenSSH asks: those of the recorded types
// first, then the rest in the usual order; when ed25519, the usual first choice, is recorded, the usual
// order stands as it is. RSA keys are asked for with rsa-sha2-512, rsa-sha2-256 and ssh-rsa.
std::vector<std::string_view> host_key_algorithms(const std::vector<std::string>& recorded_types);

enum class HostKeyVerdict { Known, Revoked, Changed, Unknown };

struct KnownHostPlace {
    std::filesystem::path file;
    std::size_t line = 0;
};

struct HostKeyCheck {
    HostKeyVerdict verdict = HostKeyVerdict::Unknown;
    // Revoked: the line marking the key. Changed: the first line applying to this host and port with a key
    // of the offered type, or failing that the first line applying to them. Unknown
    // on a port other than 22: the first line of the bare host with another key of the offered type, if any.
    std::optional<KnownHostPlace> place;
    // Unknown: when none of the lines consulted records the offered key's type, the first of them that
    // records an RSA key (which this build cannot ask the server for).
    std::optional<KnownHostPlace> rsa_entry;
    // Unknown on port 22: the first line holding the key whose host field names "[host]:22" itself (that
    // name written out, or hashed), a name OpenSSH does not read for port 22.
    std::optional<KnownHostPlace> port_22_entry;
};

// Checks the server's host key blob (`key`, of `key_type`) against the files: a key marked @revoked in any
// of them is refused whatever else they say; otherwise a line applying to this host and port that holds
// the key makes it known, and any other line applying to them makes it changed, unless none of them
// records the offered type and one records an RSA key: that key is not known. On a port other than 22
// with no line applying to it, a line of the bare host holding the key makes it known.
HostKeyCheck check_host_key(const std::vector<KnownHostsFile>& files, std::string_view host, int port,
                            std::string_view key_type, std::string_view key);

}  // namespace vyn
