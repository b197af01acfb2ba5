// The FTP and FTPS upload handler: sends one local file to a path on an FTP server, in the clear or
// over a control connection upgraded with AUTH TLS (explicit FTPS), through libcurl.
#pragma once

#include <optional>

#include "core/protocols/ftp_config.hpp"
#include "core/protocols/protocol.hpp"

namespace vyn {

class FtpHandler : public ProtocolHandler {
public:
    // A retried upload continues at the remote file's end.
    static constexpr ProtocolTraits kTraits{.resumes_uploads = true};

    explicit FtpHandler(FtpConfig config) : FtpHandler(std::move(config), FtpOptions{}) {}
    FtpHandler(FtpConfig config, FtpOptions options) : config_(std::move(config)), options_(std::move(options)) {}

    // Uploads the whole file. Plain FTP stores the first 8,192-byte piece and appends each next one;
    // FTPS stores the file with one command. The throttle is not used: FTP uploads are not rate-limited.
    Result<void, ProtocolError> transfer(const std::string& source, const std::string& destination,
                                         ProgressCallback progress, Throttle* throttle, std::stop_token stop) override;

    // Uploads the part of the file from `offset` on, appending it to the remote file.
    Result<void, ProtocolError> transfer_with_resume(const std::string& source, const std::string& destination,
                                                     ProgressCallback progress, Throttle* throttle,
                                                     std::uint64_t offset, std::stop_token stop) override;

private:
    Result<void, ProtocolError> upload(const std::string& source, const std::string& destination,
                                       const ProgressCallback& progress, std::optional<std::uint64_t> offset,
                                       std::stop_token stop);

    FtpConfig config_;
    FtpOptions options_;
};

}  // namespace vyn
