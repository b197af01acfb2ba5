// SFTP transfers split into byte ranges moved over several connections at once: the first connection, which
// opened the remote file, and extra ones opened here, each taking the next range nobody has taken.
#include "core/protocols/sftp_parallel.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/protocols/net_common.hpp"
#include "core/protocols/sftp_io.hpp"

namespace vyn {
namespace {

// Splits [begin, begin + size) into up to `parts` ranges ending on piece boundaries; the last range runs to the
// end of the file, however long it has grown.
std::vector<ByteRange> split_ranges(std::uint64_t begin, std::uint64_t end, unsigned parts) {
    std::vector<ByteRange> ranges;
    const std::uint64_t each = (end - begin) / parts;
    for (unsigned i = 1; i < parts; ++i) {
        const std::uint64_t cut = (begin + each) / kNetPiece * kNetPiece;
        if (cut <= begin) continue;
        ranges.push_back({begin, cut});
        begin = cut;
    }
    ranges.push_back({begin, std::nullopt});
    return ranges;
}

// Writes [range.begin, range.end) of the local file at the same offsets of the remote file, keeping up to
// the ring's size in flight. `acked` grows with each acknowledgement. A source that ends before range.end
// fails with source_changed against `size`, its size when opened. A stop request between writes ends the
// range early. Returns the bytes acknowledged.
Result<std::uint64_t, ProtocolError> write_range(RemoteFile& remote, int fd, const ByteRange& range, std::uint64_t size,
                                                 MirroredRingMemory& ring, std::chrono::milliseconds stall_limit,
                                                 std::atomic<std::uint64_t>& acked, const std::function<void()>& tick,
                                                 std::stop_token stop) {
    remote.file().seek(range.begin);
    const std::uint64_t range_end = range.end.value_or(size);
    WindowedWriter writer(remote, ring, stall_limit);
    std::uint64_t read_at = range.begin;
    std::uint64_t sent = 0;
    for (;;) {
        if (stop.stop_requested()) return Ok(sent);
        while (writer.pending() < writer.cap()) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(writer.cap() - writer.pending(), range_end - read_at));
            if (want == 0) break;
            const ssize_t n = ::pread(fd, writer.room(), want, static_cast<off_t>(read_at));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Err(ProtocolError::io_errno(errno));
            }
            if (n == 0) return Err(source_changed(size, read_at));
            writer.add(static_cast<std::size_t>(n));
            read_at += static_cast<std::uint64_t>(n);
        }
        if (writer.pending() == 0) break;
        auto n = writer.write(stop);
        if (!n) return Err(std::move(n).error());
        sent += *n;
        acked += *n;
        tick();
    }
    return Ok(sent);
}

// The shared state of a transfer split over several connections: a queue of ranges, the first failure,
// and a stop source that ends every range once any range fails or a stop is requested. With `cut_on_failure`
// a failure also cuts every connection; without it only a stop request does, and the other connections end
// their ranges between two calls, still usable.
class RangeWork {
public:
    RangeWork(std::vector<ByteRange> ranges, SshConnection& first, std::stop_token stop, bool cut_on_failure)
        : ranges_(std::move(ranges)),
          done_(ranges_.size()),
          complete_(ranges_.size()),
          relay_(stop, [this] { abort_.request_stop(); }),
          cut_(cut_on_failure ? abort_.get_token() : stop),
          cut_first_(cut_, [&first] { first.cut(); }) {}

    std::stop_token token() const { return abort_.get_token(); }
    // The token that cuts the connections.
    std::stop_token cut_token() const { return cut_; }
    const ByteRange& range(std::size_t i) const { return ranges_[i]; }
    std::atomic<std::uint64_t>& done(std::size_t i) { return done_[i]; }
    // The next range nobody has taken, or none.
    std::optional<std::size_t> take() {
        const std::size_t i = next_++;
        return i < ranges_.size() ? std::optional<std::size_t>(i) : std::nullopt;
    }
    void finish(std::size_t i, std::uint64_t got) {
        complete_[i] = !ranges_[i].end || got == *ranges_[i].end - ranges_[i].begin;
    }
    void fail(ProtocolError error) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(error);
        }
        abort_.request_stop();
    }
    std::optional<ProtocolError> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    bool all_complete() const {
        return std::all_of(complete_.begin(), complete_.end(), [](const std::atomic<bool>& c) { return c.load(); });
    }
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (const auto& d : done_) sum += d;
        return sum;
    }
    // Bytes from the start of the first range that are all done, so a resume from there leaves no hole.
    std::uint64_t done_prefix() const {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < ranges_.size(); ++i) {
            sum += done_[i];
            if (!complete_[i]) break;
        }
        return sum;
    }

private:
    std::vector<ByteRange> ranges_;
    std::vector<std::atomic<std::uint64_t>> done_;
    std::vector<std::atomic<bool>> complete_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::optional<ProtocolError> failure_;
    std::stop_source abort_;
    std::stop_callback<std::function<void()>> relay_;
    std::stop_token cut_;
    std::stop_callback<std::function<void()>> cut_first_;
};

// Runs `drain` on the first connection's file (through `first`) and on up to `extra` more connections, each
// opening the file with `open_file`. An extra connection that cannot be set up or cannot open the file leaves
// the ranges to the others, so a server that allows one login at a time still gets the whole transfer. A
// written file must also close cleanly, as the server may report a failed write only then.
void run_connections(const SftpConfig& config, const SshOptions& options, RangeWork& work, std::size_t extra,
                     const std::function<Result<SftpHandle, ProtocolError>(SshConnection&)>& open_file,
                     const std::function<bool(RemoteFile&)>& drain, const std::function<void()>& first,
                     bool close_must_succeed) {
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k <= extra; ++k) {
        try {
            threads.emplace_back([&, k] {
                auto c = connect_ssh_session(config, options, work.cut_token());
                if (!c) {
                    if (!work.token().stop_requested()) {
                        log::debug(kSftpLogTarget, "Extra SFTP connection {} unavailable: {}", k, c.error().display());
                    }
                    return;
                }
                auto opened = open_file(**c);
                if (!opened) {
                    log::debug(kSftpLogTarget, "Extra SFTP connection {} unavailable: {}", k, opened.error().display());
                    return;
                }
                RemoteFile remote(std::move(c).value(), std::move(opened).value());
                if (!drain(remote)) return;
                if (!remote.file().close() && close_must_succeed) {
                    work.fail(sftp_failed(fmt::format("Failed to close remote file: {}", remote.conn().last_error())));
                    return;
                }
                remote.conn().finish();
            });
        } catch (const std::system_error&) {
            // Without a thread the connections already running take its ranges.
            break;
        }
    }
    first();
}

// Ends the remote file at `length`: through `remote` when its connection still works, else over a new
// connection. Failure: the cause.
Result<void, std::string> cut_remote_file(const SftpConfig& config, const SshOptions& options, SftpHandle& remote,
                                          bool usable, const std::string& destination, std::uint64_t length) {
    if (usable && remote.truncate(length)) return ok();
    auto fresh = connect_ssh_session(config, options, {});
    if (!fresh) return Err(fresh.error().detail());
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    attrs.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attrs.filesize = length;
    if (libssh2_sftp_stat_ex((*fresh)->sftp(), destination.c_str(), static_cast<unsigned int>(destination.size()),
                             LIBSSH2_SFTP_SETSTAT, &attrs) != 0) {
        return Err((*fresh)->last_error());
    }
    (*fresh)->finish();
    return ok();
}

// Writes the ranges nobody has taken yet through `remote`, one after another, until none is left or the
// work is stopped; `tick` runs after each acknowledgement. False when a range failed (the work holds why).
bool write_ranges(RangeWork& work, RemoteFile& remote, int fd, std::uint64_t size,
                  std::chrono::milliseconds stall_limit, const std::function<void()>& tick) {
    auto ring = MirroredRingMemory::make(kSftpMaxBatch);
    if (!ring) {
        work.fail(ProtocolError::io_errno(ring.error()));
        return false;
    }
    while (!work.token().stop_requested()) {
        const auto i = work.take();
        if (!i) break;
        auto r = write_range(remote, fd, work.range(*i), size, *ring, stall_limit, work.done(*i), tick, work.token());
        if (!r) {
            work.fail(std::move(r).error());
            return false;
        }
        work.finish(*i, *r);
    }
    return true;
}

// Why a split upload whose connections have all ended failed, if it did: a stop request, a failed range, a
// range nobody wrote, or a source that has grown since it was opened.
std::optional<ProtocolError> split_upload_failure(RangeWork& work, int fd, std::uint64_t size, std::stop_token stop) {
    if (stop.stop_requested()) return ProtocolError::cancelled();
    std::optional<ProtocolError> failure = work.failure();
    if (failure) return failure;
    if (!work.all_complete()) return sftp_failed("Failed to write data: a range was left unwritten");
    if (auto ends = expect_source_end(fd, size); !ends) return std::move(ends).error();
    return std::nullopt;
}

// A failed upload's error once the remote file could not be cut to its complete part.
ProtocolError with_uncut_note(const ProtocolError& failure, const std::string& cause) {
    const std::string note = fmt::format("; the remote file could not be cut to its complete part: {}", cause);
    if (failure.kind() == ProtocolError::Kind::TransferFailed) return sftp_failed(failure.detail() + note);
    return sftp_failed(failure.display() + note);
}

}  // namespace

Result<std::uint64_t, ProtocolError> pull_ranges(const SftpConfig& config, const SshOptions& options, RemoteFile& first,
                                                 const std::string& source, int fd, std::uint64_t size,
                                                 const ProgressCallback& progress, std::stop_token stop) {
    RangeWork work(split_ranges(0, size, options.split_sessions), first.conn(), stop, true);
    // One caller at a time: the ranges arrive on several threads.
    std::mutex progress_mutex;
    std::uint64_t received = 0;
    auto written = [&](std::uint64_t n) {
        std::lock_guard lock(progress_mutex);
        received += n;
        if (progress) progress(received, size);
    };
    auto drain = [&](RemoteFile& remote) {
        BlockingThrottle unlimited(kNoBandwidthLimit, *options.clock);
        std::vector<unsigned char> batch(kSftpMaxBatch);
        while (auto i = work.take()) {
            remote.file().seek(work.range(*i).begin);
            auto r = read_range(remote, fd, work.range(*i), unlimited, batch, written, work.token());
            if (!r) {
                work.fail(std::move(r).error());
                return false;
            }
            work.done(*i) = *r;
            work.finish(*i, *r);
        }
        return true;
    };
    run_connections(
        config, options, work, options.split_sessions - 1,
        [&](SshConnection& c) { return SftpHandle::open(c, source, LIBSSH2_FXF_READ, 0); }, drain,
        [&] { drain(first); }, false);
    if (stop.stop_requested()) return Err(ProtocolError::cancelled());
    if (auto failure = work.failure()) return Err(std::move(*failure));
    if (!work.all_complete()) {
        return Err(sftp_failed(fmt::format("Download incomplete: received {} of {} bytes", work.total(), size)));
    }
    return Ok(work.total());
}

Result<std::uint64_t, ProtocolError> push_ranges(const SftpConfig& config, const SshOptions& options, RemoteFile& first,
                                                 const std::string& destination, int fd, std::uint64_t offset,
                                                 std::uint64_t size, const ProgressCallback& progress,
                                                 std::stop_token stop) {
    std::vector<ByteRange> ranges = split_ranges(offset, size, options.split_sessions);
    ranges.back().end = size;
    RangeWork work(std::move(ranges), first.conn(), stop, false);
    std::mutex mutex;
    std::condition_variable acked;
    std::uint64_t reported = 0;
    auto report = [&] {
        const std::uint64_t prefix = work.done_prefix();
        if (prefix > reported && progress) progress(offset + prefix, size);
        reported = std::max(reported, prefix);
    };
    auto notify = [&] { acked.notify_one(); };
    std::atomic<std::size_t> running{0};
    auto drain = [&](RemoteFile& remote, const std::function<void()>& tick) {
        return write_ranges(work, remote, fd, size, options.limits.stall_timeout, tick);
    };
    auto open_file = [&](SshConnection& c) {
        auto opened = SftpHandle::open(c, destination, LIBSSH2_FXF_WRITE, 0);
        if (opened) ++running;
        return opened;
    };
    auto extra_drain = [&](RemoteFile& remote) {
        const bool drained = drain(remote, notify);
        {
            std::lock_guard lock(mutex);
            --running;
        }
        acked.notify_one();
        return drained;
    };
    bool first_usable = true;
    run_connections(
        config, options, work, options.split_sessions - 1, open_file, extra_drain,
        [&] {
            if (!drain(first, report)) {
                first_usable = false;
                return;
            }
            // Keep reporting while the other connections finish their ranges.
            std::unique_lock lock(mutex);
            while (running > 0 && !work.token().stop_requested()) {
                acked.wait_for(lock, std::chrono::milliseconds(100));
                report();
            }
        },
        true);
    std::optional<ProtocolError> failure = split_upload_failure(work, fd, size, stop);
    if (!failure) {
        report();
        return Ok(work.done_prefix());
    }
    const std::uint64_t length = offset + work.done_prefix();
    const bool usable = first_usable && !stop.stop_requested();
    if (auto cut = cut_remote_file(config, options, first.file(), usable, destination, length); !cut) {
        // What lies past the start on the server is unknown now: nothing counts as confirmed.
        if (progress) progress(0, size);
        return Err(with_uncut_note(*failure, cut.error()));
    }
    log::debug(kSftpLogTarget, "Remote file '{}' cut to {} bytes after a failed upload", destination, length);
    report();
    return Err(std::move(*failure));
}

}  // namespace vyn
