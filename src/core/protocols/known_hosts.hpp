// OpenSSH known_hosts files: their lines as OpenSSH writes them, and the look-ups of the host-key check.
// Entries are named as OpenSSH names them: `host` (or `[host]:22`) for port 22, `[host]:port` for any other
// port, plain or hashed (`|1|salt|hash`). As in OpenSSH's client, an entry of the bare host holding the very
// key offered also vouches for another port that has no entry of that key's type. Host patterns (`*`, `?`,
// `!`) are compared as plain names, so they never match; `@cert-authority` lines are never used.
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
    std::string hosts;     // as written: names separated by ",", or one hashed name
    std::string key_type;  // "ssh-ed25519"
    std::string key;       // the decoded key blob, which names `key_type` itself
};

// The entries of a known_hosts text: an optional marker, the host field, the key type, the base64 key
// and an optional comment. Comments, blank lines and lines that do not read so (unknown markers,
// keys that do not decode, whose blob names another type or is no key of its type) are left out, as
// OpenSSH skips them.
std::vector<KnownHostLine> parse_known_hosts(std::string_view text);

// The name a server's entry is recorded under: the bare host for port 22, "[host]:port" otherwise.
std::string known_host_name(std::string_view host, int port);

// Whether a host field names `name`: one of its comma-separated names equals it (ASCII case aside), or
// the field is "|1|base64(salt)|base64(HMAC-SHA1(salt, name))" with a salt of 20 bytes.
bool host_field_names(std::string_view field, std::string_view name);

struct KnownHostsFile {
    std::filesystem::path path;
    std::vector<KnownHostLine> lines;
};

// The files in order; one that cannot be read holds nothing.
std::vector<KnownHostsFile> read_known_hosts_files(const std::vector<std::filesystem::path>& paths);

// The key types of the entries for this host and port, files in order and lines in order, each once. On
// another port the bare host's entries do not count: OpenSSH asks for this port's types only, so the
// server shows the same key to both.
std::vector<std::string> recorded_key_types(const std::vector<KnownHostsFile>& files, std::string_view host, int port);

enum class HostKeyVerdict { Known, Revoked, Changed, Unknown };

struct KnownHostPlace {
    std::filesystem::path file;
    std::size_t line = 0;
};

struct HostKeyCheck {
    HostKeyVerdict verdict = HostKeyVerdict::Unknown;
    // Revoked: the line marking the key. Changed: the first entry of this host and port with another key
    // of the offered type. Unknown on a port other than 22: the first entry of the bare host with another
    // key of that type, if any.
    std::optional<KnownHostPlace> place;
    // Unknown, for a key that is not RSA: when the entries consulted (this host and port's, and on another
    // port the bare host's) all record RSA keys, the first of them, this port's before the bare host's.
    std::optional<KnownHostPlace> rsa_only;
};

// Checks the server's raw host key (`key`, of `key_type`) against the files: a key marked @revoked in any
// of them is refused whatever else they say; otherwise an entry of this host and port holding the key
// makes it known, and one holding another key of its type makes it changed. On a port other than 22 with
// neither, an entry of the bare host holding the key makes it known.
HostKeyCheck check_host_key(const std::vector<KnownHostsFile>& files, std::string_view host, int port,
                            std::string_view key_type, std::string_view key);

}  // namespace vyn
