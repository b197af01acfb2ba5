// SFTP uploads and downloads. Data is read and throttled in 8,192-byte pieces but handed to libssh2 in
// larger batches: one libssh2 write or read waits for its reply, and only a large buffer lets it keep
// several requests in flight.
#include "core/protocols/sftp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "common/log.hpp"
#include "common/paths.hpp"

namespace vyn {
namespace {

constexpr std::string_view kLogTarget = "vyn_agent::core::protocols::sftp";
constexpr std::size_t kMaxBatch = 1024 * 1024;

ProtocolError failed(std::string text) {
    return ProtocolError::transfer_failed(std::move(text));
}
ProtocolError cancelled() {
    return failed("Transfer cancelled");
}

// Pieces gathered per libssh2 call: up to 1 MiB, but no more than a throttled second's worth, so a
// limited transfer still moves steadily.
std::size_t batch_size(std::uint64_t limit) {
    const std::uint64_t pieces = std::clamp<std::uint64_t>(limit / kNetPiece, 1, kMaxBatch / kNetPiece);
    return static_cast<std::size_t>(pieces) * kNetPiece;
}

// A file created beside the destination and renamed over it on commit; removed otherwise.
class PartFile {
public:
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int create_beside(const std::string& destination) {
        std::random_device rd;
        for (int attempt = 0; attempt < 16; ++attempt) {
            path_ = fmt::format("{}.vyn-part-{:08x}", destination, rd());
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                // Keep the permissions of the file it replaces.
                struct stat st {};
                if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
                return 0;
            }
            if (errno != EEXIST) break;
        }
        const int err = errno;
        path_.clear();
        return err;
    }
    int fd() const { return fd_; }
    // Closes and renames over the destination; the errno value on failure.
    int commit(const std::string& destination) {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return errno;
        if (::rename(path_.c_str(), destination.c_str()) != 0) return errno;
        path_.clear();
        return 0;
    }

private:
    std::string path_;
    int fd_ = -1;
};

int write_all(int fd, const unsigned char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool has_size(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
}

}  // namespace

SftpHandler::SftpHandler(SftpConfig config)
    : SftpHandler(std::move(config), SshOptions{{}, default_known_hosts_files()}) {}

Result<void, ProtocolError> SftpHandler::transfer(const std::string& source, const std::string& destination,
                                                  ProgressCallback progress, Throttle* throttle, std::stop_token stop) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) return push(source, destination, progress, throttle, std::nullopt, stop);
    return pull(source, destination, throttle, stop);
}

Result<void, ProtocolError> SftpHandler::transfer_with_resume(const std::string& source, const std::string& destination,
                                                              ProgressCallback progress, Throttle* throttle,
                                                              std::uint64_t offset, std::stop_token stop) {
    return push(source, destination, progress, throttle, offset, stop);
}

Result<std::uint64_t, ProtocolError> SftpHandler::get_source_size(const std::string& source,
                                                                  const std::string& /*destination*/) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) return Ok(static_cast<std::uint64_t>(st.st_size));
    auto conn = connect_ssh_session(config_, options_, {});
    if (!conn) return Err(std::move(conn).error());
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex((*conn)->sftp(), source.c_str(), static_cast<unsigned int>(source.size()),
                             LIBSSH2_SFTP_STAT, &attrs) != 0) {
        return Err(failed(fmt::format("Failed to stat remote file: {}", (*conn)->last_error())));
    }
    (*conn)->finish();
    return Ok(has_size(attrs) ? static_cast<std::uint64_t>(attrs.filesize) : std::uint64_t{0});
}

Result<void, ProtocolError> SftpHandler::push(const std::string& source, const std::string& destination,
                                              const ProgressCallback& progress, Throttle* throttle,
                                              std::optional<std::uint64_t> resume_offset, std::stop_token stop) {
    const std::uint64_t offset = resume_offset.value_or(0);
    auto opened = open_upload_source(source, offset);
    if (!opened) return Err(std::move(opened).error());
    LocalSource file = std::move(opened).value();
    const std::uint64_t size = file.size();

    // The first piece is read before connecting, so an unreadable source (a folder) fails without a connection.
    BlockingThrottle limiter(throttle ? throttle->limit() : kNoBandwidthLimit);
    const std::size_t cap = batch_size(limiter.limit());
    std::vector<unsigned char> window(2 * cap);
    auto first = file.read_up_to(window.data(), kNetPiece);
    if (!first) return Err(ProtocolError::io_errno(first.error()));

    auto connected = connect_ssh_session(config_, options_, stop);
    if (!connected) return Err(std::move(connected).error());
    SshConnection& conn = **connected;
    auto path_len = static_cast<unsigned int>(destination.size());

    LIBSSH2_SFTP_HANDLE* raw = nullptr;
    if (offset == 0) {
        raw = libssh2_sftp_open_ex(conn.sftp(), destination.c_str(), path_len,
                                   LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                   LIBSSH2_SFTP_OPENFILE);
        if (!raw) {
            return Err(failed(fmt::format("Failed to create remote file '{}': {}", destination, conn.last_error())));
        }
    } else {
        raw = libssh2_sftp_open_ex(conn.sftp(), destination.c_str(), path_len, LIBSSH2_FXF_WRITE, 0,
                                   LIBSSH2_SFTP_OPENFILE);
        if (!raw) {
            return Err(failed(fmt::format("Failed to open remote file '{}': {}", destination, conn.last_error())));
        }
    }
    SftpFile remote(conn, raw);
    if (offset > 0) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (libssh2_sftp_fstat_ex(remote.get(), &attrs, 0) != 0) {
            return Err(failed(fmt::format("Failed to stat remote file: {}", conn.last_error())));
        }
        if (has_size(attrs) && attrs.filesize < offset) {
            return Err(
                failed(fmt::format("Remote file size {} is less than checkpoint offset {}", attrs.filesize, offset)));
        }
        libssh2_sftp_seek64(remote.get(), offset);
    }

    // A sliding window over the file: window[start, end) holds pieces read and admitted by the throttle but not
    // yet acknowledged. libssh2 keeps write requests in flight for all it was handed and returns what the server
    // acknowledged; the next call starts with the rest of those same bytes, topped up with new pieces, so the
    // requests in flight never drain between calls. The first piece already sits at the window's start.
    std::size_t start = 0;
    std::size_t end = 0;
    bool first_pending = true;
    bool eof = false;
    std::deque<std::uint64_t> piece_ends;  // counts at which pieces end, reported once acknowledged
    std::uint64_t admitted = 0;
    std::uint64_t acked = 0;
    for (;;) {
        while (!eof && end - start + kNetPiece <= cap) {
            if (end + kNetPiece > window.size()) {
                std::memmove(window.data(), window.data() + start, end - start);
                end -= start;
                start = 0;
            }
            std::size_t len = 0;
            if (first_pending) {
                len = *first;
                first_pending = false;
            } else {
                auto got = file.read_up_to(window.data() + end, kNetPiece);
                if (!got) return Err(ProtocolError::io_errno(got.error()));
                len = *got;
            }
            if (len == 0) {
                eof = true;
                break;
            }
            if (stop.stop_requested() || !limiter.consume_blocking(len, stop)) return Err(cancelled());
            end += len;
            admitted += len;
            piece_ends.push_back(admitted);
        }
        if (start == end) break;
        const ssize_t n =
            libssh2_sftp_write(remote.get(), reinterpret_cast<const char*>(window.data() + start), end - start);
        if (n < 0) {
            if (conn.cancelled()) return Err(cancelled());
            return Err(failed(fmt::format("Failed to write data: {}", conn.last_error())));
        }
        if (n == 0) return Err(failed("Failed to write data: the server accepted nothing"));
        start += static_cast<std::size_t>(n);
        acked += static_cast<std::uint64_t>(n);
        for (; !piece_ends.empty() && piece_ends.front() <= acked; piece_ends.pop_front()) {
            if (progress) progress(offset + piece_ends.front(), size);
        }
    }
    if (!remote.close()) return Err(failed(fmt::format("Failed to close remote file: {}", conn.last_error())));
    conn.finish();
    log::debug(kLogTarget, "SFTP push completed: {} bytes to '{}'", acked, destination);
    return ok();
}

Result<void, ProtocolError> SftpHandler::pull(const std::string& source, const std::string& destination,
                                              Throttle* throttle, std::stop_token stop) {
    auto connected = connect_ssh_session(config_, options_, stop);
    if (!connected) return Err(std::move(connected).error());
    SshConnection& conn = **connected;

    LIBSSH2_SFTP_HANDLE* raw =
        libssh2_sftp_open_ex(conn.sftp(), source.c_str(), static_cast<unsigned int>(source.size()), LIBSSH2_FXF_READ, 0,
                             LIBSSH2_SFTP_OPENFILE);
    if (!raw) return Err(failed(fmt::format("Failed to open remote file '{}': {}", source, conn.last_error())));
    SftpFile remote(conn, raw);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_fstat_ex(remote.get(), &attrs, 0) != 0) {
        return Err(failed(fmt::format("Failed to stat remote file: {}", conn.last_error())));
    }
    const bool size_known = has_size(attrs);
    const std::uint64_t remote_size = size_known ? attrs.filesize : 0;

    PartFile part;
    if (const int err = part.create_beside(destination); err != 0) {
        return Err(failed(fmt::format("Failed to create local file '{}': {}", destination, os_error_text(err))));
    }
    BlockingThrottle limiter(throttle ? throttle->limit() : kNoBandwidthLimit);
    std::vector<unsigned char> batch(batch_size(limiter.limit()));
    std::uint64_t received = 0;
    for (;;) {
        if (stop.stop_requested()) return Err(cancelled());
        const ssize_t n = libssh2_sftp_read(remote.get(), reinterpret_cast<char*>(batch.data()), batch.size());
        if (n < 0) {
            if (conn.cancelled()) return Err(cancelled());
            return Err(failed(fmt::format("Failed to read remote data: {}", conn.last_error())));
        }
        if (n == 0) break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += kNetPiece) {
            const std::size_t len = std::min(kNetPiece, static_cast<std::size_t>(n) - at);
            if (!limiter.consume_blocking(len, stop)) return Err(cancelled());
            if (const int err = write_all(part.fd(), batch.data() + at, len); err != 0) {
                return Err(failed(fmt::format("Failed to write local data: {}", os_error_text(err))));
            }
            received += len;
        }
    }
    if (size_known && received < remote_size) {
        return Err(failed(fmt::format("Download incomplete: received {} of {} bytes", received, remote_size)));
    }
    // Every byte has arrived: a failed close of the read handle changes nothing.
    (void)remote.close();
    conn.finish();
    if (const int err = part.commit(destination); err != 0) {
        return Err(failed(fmt::format("Failed to write local data: {}", os_error_text(err))));
    }
    log::info(kLogTarget, "SFTP pull completed: {} bytes (remote size: {})", received, remote_size);
    return ok();
}

}  // namespace vyn
