// One FTP control connection of an upload, through libcurl: prepared once, then the commands the upload
// needs (STOR/APPE of bytes or of a streamed source, SIZE), each failure with the text of the step that
// failed. libcurl stays out of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "core/protocols/ftp_config.hpp"
#include "core/protocols/net_common.hpp"
#include "core/protocols/protocol.hpp"

namespace vyn {

// The cause given when the server ends the control connection before it replies.
inline constexpr const char* kControlConnectionLost = "the server closed the connection (network connection lost)";

class FtpSession {
public:
    // `config`, `options` and `remote` must outlive the session; `stop` cancels the command in progress.
    FtpSession(const FtpConfig& config, const FtpOptions& options, const std::string& remote, std::stop_token stop);
    ~FtpSession();
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    // Prepares the handle; failures need no connection.
    Result<void, ProtocolError> setup();

    // Sends `len` bytes from `data` (then, when `stream` is set, the rest of the source) with STOR, or APPE
    // when `append` is set. With `last` set, QUIT follows on the same control connection.
    Result<void, ProtocolError> send(const unsigned char* data, std::size_t len, UploadReader* stream, bool append,
                                     bool last);

    // The remote file's size from SIZE on the control connection, QUIT after it with `last`. None when the
    // server answered without a size.
    Result<std::optional<std::uint64_t>, ProtocolError> remote_size(bool last);

    // Streamed commands report the bytes sent so far through `progress`, counted from `base`.
    void report_to(const ProgressCallback& progress, std::uint64_t base, std::uint64_t total);

    // Bytes handed to libcurl by the last send.
    std::uint64_t sent() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vyn
