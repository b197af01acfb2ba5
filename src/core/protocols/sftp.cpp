// SFTP uploads and downloads over one connection, and the choice of a transfer split over several
// (sftp_parallel) for a large unthrottled file.
#include "core/protocols/sftp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "common/file_replace.hpp"
#include "common/log.hpp"
#include "core/protocols/net_common.hpp"
#include "core/protocols/sftp_file.hpp"
#include "core/protocols/sftp_io.hpp"
#include "core/protocols/sftp_parallel.hpp"

namespace vyn {
namespace {

// Pieces gathered per libssh2 call: up to 1 MiB, but no more than a throttled second's worth, so a
// limited transfer still moves steadily.
std::size_t batch_size(std::uint64_t limit) {
    const std::uint64_t pieces = std::clamp<std::uint64_t>(limit / kNetPiece, 1, kSftpMaxBatch / kNetPiece);
    return static_cast<std::size_t>(pieces) * kNetPiece;
}

bool has_size(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
}

// Opens the upload's remote file: created (or emptied) with `mode` from the start, else opened as it is and
// positioned at `offset`, which its size must reach.
Result<RemoteFile, ProtocolError> open_upload_target(std::unique_ptr<SshConnection> conn,
                                                     const std::string& destination, std::uint64_t offset, long mode) {
    const unsigned long flags =
        offset == 0 ? LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC : LIBSSH2_FXF_WRITE;
    auto opened = SftpHandle::open(*conn, destination, flags, offset == 0 ? mode : 0);
    if (!opened) return Err(std::move(opened).error());
    RemoteFile remote(std::move(conn), std::move(opened).value());
    if (offset == 0) return Ok(std::move(remote));
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (!remote.file().stat(attrs)) {
        return Err(sftp_failed(fmt::format("Failed to stat remote file: {}", remote.conn().last_error())));
    }
    if (has_size(attrs) && attrs.filesize < offset) {
        return Err(
            sftp_failed(fmt::format("Remote file size {} is less than checkpoint offset {}", attrs.filesize, offset)));
    }
    remote.file().seek(offset);
    return Ok(std::move(remote));
}

// Sends the rest of the source through the writer, each piece admitted by the throttle first; the first
// piece, `first` bytes, already sits at the ring's start. Progress reports each piece once the server has
// acknowledged all of it, counted from the start of the file. Returns the bytes acknowledged.
Result<std::uint64_t, ProtocolError> send_upload(WindowedWriter& writer, UploadReader& reader, std::size_t first,
                                                 BlockingThrottle& limiter, std::uint64_t offset, std::uint64_t size,
                                                 const ProgressCallback& progress, std::stop_token stop) {
    bool first_pending = true;
    bool eof = false;
    std::deque<std::uint64_t> piece_ends;  // counts at which pieces end, reported once acknowledged
    std::uint64_t admitted = 0;
    std::uint64_t acked = 0;
    for (;;) {
        while (!eof && writer.pending() + kNetPiece <= writer.cap()) {
            unsigned char* at = writer.room();
            std::size_t len = first;
            if (!first_pending) {
                auto got = reader.next(at, kNetPiece);
                if (!got) return Err(std::move(got).error());
                len = *got;
            }
            first_pending = false;
            if (len == 0) {
                eof = true;
                break;
            }
            if (stop.stop_requested() || !limiter.consume_blocking(len, stop)) return Err(ProtocolError::cancelled());
            writer.add(len);
            admitted += len;
            piece_ends.push_back(admitted);
        }
        if (writer.pending() == 0) break;
        auto n = writer.write(stop);
        if (!n) return Err(std::move(n).error());
        acked += *n;
        for (; !piece_ends.empty() && piece_ends.front() <= acked; piece_ends.pop_front()) {
            if (progress) progress(offset + piece_ends.front(), size);
        }
    }
    return Ok(acked);
}

SshOptions production_options(const Clock& clock) {
    SshOptions options;
    options.known_hosts_files = default_known_hosts_files();
    options.clock = &clock;
    return options;
}

}  // namespace

SftpHandler::SftpHandler(SftpConfig config, const Clock& clock)
    : SftpHandler(std::move(config), production_options(clock)) {}

Result<void, ProtocolError> SftpHandler::transfer(const std::string& source, const std::string& destination,
                                                  ProgressCallback progress, Throttle* throttle, std::stop_token stop) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) return push(source, destination, progress, throttle, std::nullopt, stop);
    return pull(source, destination, progress, throttle, stop);
}

Result<void, ProtocolError> SftpHandler::transfer_with_resume(const std::string& source, const std::string& destination,
                                                              ProgressCallback progress, Throttle* throttle,
                                                              std::uint64_t offset, std::stop_token stop) {
    return push(source, destination, progress, throttle, offset, stop);
}

Result<std::uint64_t, ProtocolError> SftpHandler::get_source_size(const std::string& source,
                                                                  const std::string& /*destination*/,
                                                                  std::stop_token stop) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) return Ok(static_cast<std::uint64_t>(st.st_size));
    auto conn = connect_ssh_session(config_, options_, stop);
    if (!conn) return Err(std::move(conn).error());
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex((*conn)->sftp(), source.c_str(), static_cast<unsigned int>(source.size()),
                             LIBSSH2_SFTP_STAT, &attrs) != 0) {
        return Err(sftp_failed(fmt::format("Failed to stat remote file: {}", (*conn)->last_error())));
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
    // A new remote file is readable by no one the source keeps out.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return Err(ProtocolError::io_errno(errno));
    const long mode = static_cast<long>(0644 & st.st_mode);

    // The first piece is read before connecting, so an unreadable source (a folder) fails without a connection.
    BlockingThrottle limiter(throttle ? throttle->limit() : kNoBandwidthLimit, *options_.clock);
    auto ring = MirroredRingMemory::make(batch_size(limiter.limit()));
    if (!ring) return Err(ProtocolError::io_errno(ring.error()));
    UploadReader reader(file, offset);
    auto first = reader.next(ring->bytes().data(), kNetPiece);
    if (!first) return Err(std::move(first).error());

    auto connected = connect_ssh_session(config_, options_, stop);
    if (!connected) return Err(std::move(connected).error());
    auto target = open_upload_target(std::move(connected).value(), destination, offset, mode);
    if (!target) return Err(std::move(target).error());
    RemoteFile& remote = *target;

    std::uint64_t sent = 0;
    if (limiter.limit() == kNoBandwidthLimit && options_.split_sessions > 1 &&
        size - std::min(offset, size) >= std::max<std::uint64_t>(options_.split_min_size, 1)) {
        auto written = push_ranges(config_, options_, remote, destination, file.fd(), offset, size, progress, stop);
        if (!written) return Err(std::move(written).error());
        sent = *written;
    } else {
        WindowedWriter writer(remote, *ring, options_.limits.stall_timeout);
        auto written = send_upload(writer, reader, *first, limiter, offset, size, progress, stop);
        if (!written) return Err(std::move(written).error());
        sent = *written;
    }
    if (!remote.file().close()) {
        return Err(sftp_failed(fmt::format("Failed to close remote file: {}", remote.conn().last_error())));
    }
    remote.conn().finish();
    log::debug(kSftpLogTarget, "SFTP push completed: {} bytes to '{}'", sent, destination);
    return ok();
}

Result<void, ProtocolError> SftpHandler::pull(const std::string& source, const std::string& destination,
                                              const ProgressCallback& progress, Throttle* throttle,
                                              std::stop_token stop) {
    auto create_failed = [&](const FileReplaceError& error) {
        return Err(sftp_failed(fmt::format("Failed to create local file '{}': {}", destination, error.text)));
    };
    // A folder can never be written: refuse it before connecting rather than after the whole download.
    if (auto writable = check_replaceable(destination); !writable) return create_failed(writable.error());

    auto connected = connect_ssh_session(config_, options_, stop);
    if (!connected) return Err(std::move(connected).error());
    auto opened = SftpHandle::open(**connected, source, LIBSSH2_FXF_READ, 0);
    if (!opened) return Err(std::move(opened).error());
    RemoteFile remote(std::move(connected).value(), std::move(opened).value());
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (!remote.file().stat(attrs)) {
        return Err(sftp_failed(fmt::format("Failed to stat remote file: {}", remote.conn().last_error())));
    }
    const bool size_known = has_size(attrs);
    const std::uint64_t remote_size = size_known ? attrs.filesize : 0;

    // A new file gets no permission the remote file lacks (a private file stays private); the umask applies.
    ReplaceOptions local_options;
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
        local_options.new_file_mode = static_cast<mode_t>(0666 & attrs.permissions);
    }
    auto opened_local = FileReplacement::open(destination, local_options);
    if (!opened_local) return create_failed(opened_local.error());
    FileReplacement& part = *opened_local;
    BlockingThrottle limiter(throttle ? throttle->limit() : kNoBandwidthLimit, *options_.clock);
    std::uint64_t received = 0;
    // Ranges land at their offsets: a pipe written in place takes one stream in order.
    if (part.seekable() && size_known && limiter.limit() == kNoBandwidthLimit && options_.split_sessions > 1 &&
        remote_size >= std::max<std::uint64_t>(options_.split_min_size, 1)) {
        auto got = pull_ranges(config_, options_, remote, source, part.fd(), remote_size, progress, stop);
        if (!got) return Err(std::move(got).error());
        received = *got;
    } else {
        std::vector<unsigned char> batch(batch_size(limiter.limit()));
        std::uint64_t so_far = 0;
        auto written = [&](std::uint64_t n) {
            so_far += n;
            if (progress) progress(so_far, remote_size);
        };
        auto got = read_range(remote, part.fd(), {0, std::nullopt}, limiter, batch, written, stop);
        if (!got) return Err(std::move(got).error());
        received = *got;
    }
    if (size_known && received < remote_size) {
        return Err(sftp_failed(fmt::format("Download incomplete: received {} of {} bytes", received, remote_size)));
    }
    // Every byte has arrived: a failed close of the read handle changes nothing.
    (void)remote.file().close();
    remote.conn().finish();
    if (auto committed = part.commit(); !committed) {
        return Err(sftp_failed(fmt::format("Failed to write local data: {}", committed.error().text)));
    }
    log::info(kSftpLogTarget, "SFTP pull completed: {} bytes (remote size: {})", received, remote_size);
    return ok();
}

}  // namespace vyn
