// The SFTP handler: uploads a local file to an SFTP server, or downloads a remote one when the source
// is not a local file, over one SSH connection per operation (libssh2).
#pragma once

#include "core/protocols/protocol.hpp"
#include "core/protocols/sftp_config.hpp"
#include "core/protocols/ssh_session.hpp"

namespace vyn {

class SftpHandler : public ProtocolHandler {
public:
    // A retried upload continues at its checkpoint; a download always starts again.
    static constexpr ProtocolTraits kTraits{.resumes_uploads = true};

    // Production settings: default time limits and the default known_hosts files; `clock` paces the throttles.
    explicit SftpHandler(SftpConfig config, const Clock& clock = real_clock());
    SftpHandler(SftpConfig config, SshOptions options) : config_(std::move(config)), options_(std::move(options)) {}

    // Uploads when `source` exists locally, else downloads the remote `source` to the local `destination`.
    // A download goes to a temporary file beside the destination, renamed over it once the whole remote
    // size has arrived; progress counts the bytes written to it.
    Result<void, ProtocolError> transfer(const std::string& source, const std::string& destination,
                                         ProgressCallback progress, Throttle* throttle, std::stop_token stop) override;

    // Always an upload: continues writing the remote file at `offset`. Progress counts only bytes the server
    // acknowledged; a split upload reports its gap-free part, and 0 when the remote file could not be cut to it.
    Result<void, ProtocolError> transfer_with_resume(const std::string& source, const std::string& destination,
                                                     ProgressCallback progress, Throttle* throttle,
                                                     std::uint64_t offset, std::stop_token stop) override;

    // The local file's length, else the remote file's size (connects).
    Result<std::uint64_t, ProtocolError> get_source_size(const std::string& source, const std::string& destination,
                                                         std::stop_token stop) override;

private:
    Result<void, ProtocolError> push(const std::string& source, const std::string& destination,
                                     const ProgressCallback& progress, Throttle* throttle,
                                     std::optional<std::uint64_t> offset, std::stop_token stop);
    Result<void, ProtocolError> pull(const std::string& source, const std::string& destination,
                                     const ProgressCallback& progress, Throttle* throttle, std::stop_token stop);

    SftpConfig config_;
    SshOptions options_;
};

}  // namespace vyn
