// One OpenSSH known_hosts file checked for a server's host key, as libssh2 reads the file's lines.
#pragma once

#include <libssh2.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vyn {

enum class HostKeyMatch { Match, Mismatch, NotFound };

// libssh2's known-host key bits for a host key type of libssh2_session_hostkey; unknown types give
// LIBSSH2_KNOWNHOST_KEY_UNKNOWN.
int knownhost_key_bits(int hostkey_type);

// `key` is the raw host key. A file that cannot be read holds nothing; lines libssh2 cannot parse
// (unsupported key types, markers) are skipped rather than ending the file. `session` is only used
// for libssh2's allocations.
HostKeyMatch check_known_hosts_file(LIBSSH2_SESSION* session, const std::filesystem::path& file,
                                    const std::string& host, int port, std::string_view key, int key_bits);

}  // namespace vyn
