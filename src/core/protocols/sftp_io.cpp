// Byte movers of the SFTP handler. Data is read and throttled in 8,192-byte pieces but handed to libssh2 in
// larger batches: one libssh2 write or read waits for its reply, and only a large buffer lets it keep several
// requests in flight.
#include "core/protocols/sftp_io.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/paths.hpp"
#include "core/protocols/net_common.hpp"

namespace vyn {
namespace {

// Writes at the offset; a pipe or terminal written in place has no offsets and takes the bytes in order.
int pwrite_all(int fd, const unsigned char* data, std::size_t len, std::uint64_t at) {
    bool in_order = false;
    while (len > 0) {
        const ssize_t n = in_order ? ::write(fd, data, len) : ::pwrite(fd, data, len, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESPIPE && !in_order) {
                in_order = true;
                continue;
            }
            return errno;
        }
        data += n;
        at += static_cast<std::uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// A throttled download asks the server only for bytes the throttle has admitted, in steps of `pace` bytes spread
// evenly over time (a new step once the previous one has arrived and pace / limit seconds after it began), so no
// second carries much more than the limit, on the wire as on disk. libssh2 requests up to four times the buffer it
// is given ahead of what it has returned, so the buffer is a quarter of the admitted bytes not yet received: the
// first call of a step asks for all of it and the later ones for nothing more.
Result<std::uint64_t, ProtocolError> read_range(RemoteFile& remote, int fd, const ByteRange& range,
                                                BlockingThrottle& limiter, std::vector<unsigned char>& batch,
                                                const std::function<void(std::uint64_t)>& written,
                                                std::stop_token stop) {
    const bool unlimited = limiter.limit() == kNoBandwidthLimit;
    const std::uint64_t pace =
        unlimited ? 0
                  : std::clamp<std::uint64_t>(limiter.limit() / 32 / kNetPiece * kNetPiece, kNetPiece, batch.size());
    const auto step_time =
        unlimited ? std::chrono::nanoseconds(0)
                  : std::chrono::nanoseconds(pace * 1'000'000'000 / std::max<std::uint64_t>(limiter.limit(), 1));
    const Clock& clock = limiter.clock();
    auto next_step = clock.now();
    std::uint64_t at = range.begin;
    std::uint64_t admitted = 0;  // admitted by the throttle, not yet received
    for (;;) {
        if (stop.stop_requested()) return Err(ProtocolError::cancelled());
        std::size_t want = batch.size();
        if (range.end) {
            if (at >= *range.end) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *range.end - at));
        }
        if (!unlimited) {
            if (admitted == 0) {
                if (!clock.sleep_until(next_step, stop)) return Err(ProtocolError::cancelled());
                next_step = std::max(next_step, clock.now()) + step_time;
                for (std::uint64_t left = std::min<std::uint64_t>(want, pace); left > 0;) {
                    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kNetPiece, left));
                    if (!limiter.consume_blocking(piece, stop)) return Err(ProtocolError::cancelled());
                    admitted += piece;
                    left -= piece;
                }
            }
            want = static_cast<std::size_t>(std::max<std::uint64_t>(1, admitted / 4));
        }
        const ssize_t n = remote.file().read(batch.data(), want);
        if (n < 0) {
            if (remote.conn().cancelled() || stop.stop_requested()) return Err(ProtocolError::cancelled());
            return Err(sftp_failed(fmt::format("Failed to read remote data: {}", remote.conn().last_error())));
        }
        if (n == 0) break;
        if (const int err = pwrite_all(fd, batch.data(), static_cast<std::size_t>(n), at); err != 0) {
            return Err(sftp_failed(fmt::format("Failed to write local data: {}", os_error_text(err))));
        }
        at += static_cast<std::uint64_t>(n);
        written(static_cast<std::uint64_t>(n));
        if (!unlimited) admitted -= std::min<std::uint64_t>(admitted, static_cast<std::uint64_t>(n));
    }
    return Ok(at - range.begin);
}

// Both copies go into one stretch of addresses reserved first, so that nothing else is mapped between them.
Result<MirroredRingMemory, int> MirroredRingMemory::make(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size = (std::max<std::size_t>(size, 1) + page - 1) / page * page;
    UniqueFd fd(::memfd_create("vyn-sftp-ring", MFD_CLOEXEC));
    if (!fd) return Err(errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Err(errno);
    void* reserved = ::mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return Err(errno);
    MirroredRingMemory ring(static_cast<unsigned char*>(reserved), size);
    for (unsigned char* copy : {ring.base_, ring.base_ + size}) {
        if (::mmap(copy, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd.get(), 0) == MAP_FAILED) {
            return Err(errno);
        }
    }
    return Ok(std::move(ring));
}

MirroredRingMemory::~MirroredRingMemory() {
    if (base_) ::munmap(base_, 2 * size_);
}

// libssh2 1.10 returns 0 when it has sent part of a write request into a full channel window (dropbear's is
// 24 KiB, less than one request) and the server has acknowledged nothing yet: not a refusal. Calling again
// waits inside libssh2 on the socket for the window to reopen, up to the session's time limit, so the loop
// does not spin.
Result<std::size_t, ProtocolError> WindowedWriter::write(std::stop_token stop) {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        const auto span = ring_.span();
        const ssize_t n = remote_->file().write(span.data(), span.size());
        if (n > 0) {
            ring_.acknowledge(static_cast<std::size_t>(n));
            return Ok(static_cast<std::size_t>(n));
        }
        if ((n < 0 && remote_->conn().cancelled()) || stop.stop_requested()) return Err(ProtocolError::cancelled());
        // The session's time limit is the stall limit: a call that timed out waited that long for an answer.
        if (n == LIBSSH2_ERROR_TIMEOUT || (n == 0 && std::chrono::steady_clock::now() - since >= stall_limit_)) {
            const auto secs = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(stall_limit_).count());
            return Err(sftp_failed(
                fmt::format("Failed to write data: the server acknowledged nothing for {} s (timed out)", secs)));
        }
        if (n < 0) return Err(sftp_failed(fmt::format("Failed to write data: {}", remote_->conn().last_error())));
    }
}

}  // namespace vyn
