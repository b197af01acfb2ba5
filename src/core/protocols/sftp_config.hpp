// What one SFTP transfer is given: the connection record from the job and the handler's own settings
// (time limits, known_hosts files, the split over several connections, the clock its throttles wait on).
// The handler, its SSH sessions and its split transfers read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "core/protocols/net_common.hpp"

namespace vyn {

// Connection settings of one SFTP transfer.
struct SftpConfig {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;  // also the passphrase of the key file
    std::optional<std::string> private_key_path;
};

struct SshOptions {
    NetworkLimits limits;
    // OpenSSH-format known_hosts files, read in order; a host unknown to all of them is refused and
    // the refusal names the first as the file to add it to.
    std::vector<std::filesystem::path> known_hosts_files;
    // An unthrottled transfer of at least `split_min_size` bytes moves over up to `split_sessions`
    // connections at once, each on its own byte range: libssh2 ciphers block by block on one core per connection.
    std::uint64_t split_min_size = 64ull * 1024 * 1024;
    unsigned split_sessions = 4;
    // The clock the transfer's throttles wait on; must outlive the handler.
    const Clock* clock = &real_clock();
};

}  // namespace vyn
