// One authenticated SSH connection with its SFTP channel (libssh2), opened for one operation and
// released when it ends. The server's host key is checked against OpenSSH known_hosts files before
// any credential is sent.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "core/protocols/net_common.hpp"
#include "core/protocols/protocol.hpp"
#include "core/protocols/sftp_config.hpp"

namespace vyn {

// known_hosts in the agent's folder (beside config.toml), then the user's ~/.ssh/known_hosts.
std::vector<std::filesystem::path> default_known_hosts_files();

class SshConnection {
public:
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    LIBSSH2_SESSION* session() const { return session_; }
    LIBSSH2_SFTP* sftp() const { return sftp_; }

    // The last libssh2 failure as "[Session(<code>)] <message>" or "[SFTP(<status>)] <message>", followed by
    // the operating system's text in parentheses when a socket call failed ("(Connection reset by peer)"), so
    // the executor's transient words see a lost connection. A stop request that cut the connection reads
    // "Transfer cancelled".
    std::string last_error() const;
    bool cancelled() const;

    // Marks the operation successful: closing then says goodbye to the server. Without it, closing
    // shuts the socket down first, so that nothing waits on a dead or stalled server.
    void finish() { finished_ = true; }
    bool finished() const { return finished_; }
    // Shuts the socket down: every call in progress or to come fails at once.
    void cut();

private:
    friend Result<std::unique_ptr<SshConnection>, ProtocolError> connect_ssh_session(const SftpConfig&,
                                                                                     const SshOptions&,
                                                                                     std::stop_token);
    SshConnection() = default;
    // Hands libssh2 the socket calls that record the errno of a failed one and a close by the peer.
    void use_recording_socket_calls();

    UniqueFd fd_;  // destroyed last, after the session that uses it
    LIBSSH2_SESSION* session_ = nullptr;
    LIBSSH2_SFTP* sftp_ = nullptr;
    bool finished_ = false;
    std::atomic<int> socket_errno_{0};
    std::atomic<bool> peer_closed_{false};
    std::stop_token stop_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

// Connects, runs the handshake, checks the host key, authenticates and starts SFTP. A stop request cuts
// the socket, so a blocked call returns at once.
Result<std::unique_ptr<SshConnection>, ProtocolError> connect_ssh_session(const SftpConfig& config,
                                                                          const SshOptions& options,
                                                                          std::stop_token stop);

}  // namespace vyn
