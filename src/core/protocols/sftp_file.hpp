// A remote file open over SFTP, and the pairing of such a file with the connection it was opened on, which
// decides how both end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "core/protocols/protocol.hpp"
#include "core/protocols/ssh_session.hpp"

namespace vyn {

// One open remote file, closed when dropped. Closing touches only the file, never the connection under it,
// which must outlive it.
class SftpHandle {
public:
    // Opens `path` with libssh2's LIBSSH2_FXF_* `flags`. Fails with "Failed to create remote file '<path>': <cause>"
    // when the flags create the file, else with "Failed to open remote file '<path>': <cause>".
    [[nodiscard]] static Result<SftpHandle, ProtocolError> open(SshConnection& conn, const std::string& path,
                                                                unsigned long flags, long mode);

    SftpHandle(SftpHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    SftpHandle& operator=(SftpHandle&& other) noexcept;
    SftpHandle(const SftpHandle&) = delete;
    SftpHandle& operator=(const SftpHandle&) = delete;
    ~SftpHandle() { (void)close(); }

    // From the current position: the bytes moved, 0 at the end of the file, negative on failure. A write
    // returns once the server has acknowledged some of the bytes; it keeps requests in flight for the rest.
    ssize_t read(unsigned char* buf, std::size_t len);
    ssize_t write(const unsigned char* data, std::size_t len);
    void seek(std::uint64_t offset);
    // False on failure, with the cause in the connection's last_error().
    [[nodiscard]] bool stat(LIBSSH2_SFTP_ATTRIBUTES& attrs);
    [[nodiscard]] bool truncate(std::uint64_t length);
    // False when the server reported a failure; closed either way.
    [[nodiscard]] bool close();

private:
    explicit SftpHandle(LIBSSH2_SFTP_HANDLE* handle) : handle_(handle) {}

    LIBSSH2_SFTP_HANDLE* handle_;
};

// A connection with one remote file open on it, ended together. Unless the connection was marked finished,
// its socket is cut before the file is closed: after a failure the server may be dead or stalled, and the
// close then fails at once instead of waiting for it.
class RemoteFile {
public:
    RemoteFile(std::unique_ptr<SshConnection> conn, SftpHandle file) : conn_(std::move(conn)), file_(std::move(file)) {}
    RemoteFile(RemoteFile&&) noexcept = default;
    RemoteFile& operator=(RemoteFile&&) = delete;
    ~RemoteFile() {
        if (conn_ && !conn_->finished()) conn_->cut();
    }

    SshConnection& conn() { return *conn_; }
    SftpHandle& file() { return file_; }

private:
    std::unique_ptr<SshConnection> conn_;  // destroyed after the file opened on it
    SftpHandle file_;
};

}  // namespace vyn
