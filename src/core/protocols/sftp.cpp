// SFTP uploads and downloads. Data is read and throttled in 8,192-byte pieces but handed to libssh2 in
// larger batches: one libssh2 write or read waits for its reply, and only a large buffer lets it keep
// several requests in flight. A large unthrottled transfer is split into byte ranges moved over several
// connections at once, since libssh2 ciphers block by block and one connection is bound to one core.
#include "core/protocols/sftp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_replace.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/stop_wait.hpp"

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

// A byte range of a remote file; no end: up to the end of the file.
struct ByteRange {
    std::uint64_t begin = 0;
    std::optional<std::uint64_t> end;
};

bool has_size(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
}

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

Result<LIBSSH2_SFTP_HANDLE*, ProtocolError> open_for_reading(SshConnection& conn, const std::string& source) {
    LIBSSH2_SFTP_HANDLE* raw =
        libssh2_sftp_open_ex(conn.sftp(), source.c_str(), static_cast<unsigned int>(source.size()), LIBSSH2_FXF_READ, 0,
                             LIBSSH2_SFTP_OPENFILE);
    if (!raw) return Err(failed(fmt::format("Failed to open remote file '{}': {}", source, conn.last_error())));
    return Ok(raw);
}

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

// Reads from the handle's current position, which is range.begin, to range.end (or the end of the file)
// and writes the bytes at the same offsets of `fd`, telling `written` each count written. A throttled download asks the
// server only for bytes the throttle has admitted, in steps of `pace` bytes spread evenly over time (a new step once
// the previous one has arrived and pace / limit seconds after it began), so no second carries much more than the limit,
// on the wire as on disk. libssh2 requests up to four times the buffer it is given ahead of what it has returned, so
// the buffer is a quarter of the admitted bytes not yet received: the first call of a step asks for all of it and the
// later ones for nothing more.
Result<std::uint64_t, ProtocolError> read_range(SshConnection& conn, LIBSSH2_SFTP_HANDLE* remote, int fd,
                                                const ByteRange& range, BlockingThrottle& limiter,
                                                std::vector<unsigned char>& batch,
                                                const std::function<void(std::uint64_t)>& written,
                                                std::stop_token stop) {
    const bool unlimited = limiter.limit() == kNoBandwidthLimit;
    const std::uint64_t pace =
        unlimited ? 0
                  : std::clamp<std::uint64_t>(limiter.limit() / 32 / kNetPiece * kNetPiece, kNetPiece, batch.size());
    const auto step_time =
        unlimited ? std::chrono::nanoseconds(0)
                  : std::chrono::nanoseconds(pace * 1'000'000'000 / std::max<std::uint64_t>(limiter.limit(), 1));
    auto next_step = std::chrono::steady_clock::now();
    std::uint64_t at = range.begin;
    std::uint64_t admitted = 0;  // admitted by the throttle, not yet received
    for (;;) {
        if (stop.stop_requested()) return Err(cancelled());
        std::size_t want = batch.size();
        if (range.end) {
            if (at >= *range.end) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *range.end - at));
        }
        if (!unlimited) {
            if (admitted == 0) {
                if (!sleep_until_or_stopped(next_step, stop)) return Err(cancelled());
                next_step = std::max(next_step, std::chrono::steady_clock::now()) + step_time;
                for (std::uint64_t left = std::min<std::uint64_t>(want, pace); left > 0;) {
                    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kNetPiece, left));
                    if (!limiter.consume_blocking(piece, stop)) return Err(cancelled());
                    admitted += piece;
                    left -= piece;
                }
            }
            want = static_cast<std::size_t>(std::max<std::uint64_t>(1, admitted / 4));
        }
        const ssize_t n = libssh2_sftp_read(remote, reinterpret_cast<char*>(batch.data()), want);
        if (n < 0) {
            if (conn.cancelled() || stop.stop_requested()) return Err(cancelled());
            return Err(failed(fmt::format("Failed to read remote data: {}", conn.last_error())));
        }
        if (n == 0) break;
        if (const int err = pwrite_all(fd, batch.data(), static_cast<std::size_t>(n), at); err != 0) {
            return Err(failed(fmt::format("Failed to write local data: {}", os_error_text(err))));
        }
        at += static_cast<std::uint64_t>(n);
        written(static_cast<std::uint64_t>(n));
        if (!unlimited) admitted -= std::min<std::uint64_t>(admitted, static_cast<std::uint64_t>(n));
    }
    return Ok(at - range.begin);
}

// Writes [range.begin, range.end) of the local file at the same offsets of the remote file, keeping up to
// half the window in flight as push() does. `acked` grows with each acknowledgement. A source that ends
// before range.end fails with source_changed against `size`, its size when opened. A stop request between
// writes ends the range early. Returns the bytes acknowledged.
Result<std::uint64_t, ProtocolError> write_range(SshConnection& conn, LIBSSH2_SFTP_HANDLE* remote, int fd,
                                                 const ByteRange& range, std::uint64_t size,
                                                 std::vector<unsigned char>& window, std::atomic<std::uint64_t>& acked,
                                                 const std::function<void()>& tick, std::stop_token stop) {
    libssh2_sftp_seek64(remote, range.begin);
    const std::uint64_t range_end = range.end.value_or(size);
    const std::size_t cap = window.size() / 2;
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint64_t read_at = range.begin;
    std::uint64_t sent = 0;
    for (;;) {
        if (stop.stop_requested()) return Ok(sent);
        while (end - start < cap) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(cap - (end - start), range_end - read_at));
            if (want == 0) break;
            if (end + want > window.size()) {
                std::memmove(window.data(), window.data() + start, end - start);
                end -= start;
                start = 0;
            }
            const ssize_t n = ::pread(fd, window.data() + end, want, static_cast<off_t>(read_at));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Err(ProtocolError::io_errno(errno));
            }
            if (n == 0) return Err(source_changed(size, read_at));
            end += static_cast<std::size_t>(n);
            read_at += static_cast<std::uint64_t>(n);
        }
        if (start == end) break;
        const ssize_t n = libssh2_sftp_write(remote, reinterpret_cast<const char*>(window.data() + start), end - start);
        if (n < 0) {
            if (conn.cancelled() || stop.stop_requested()) return Err(cancelled());
            return Err(failed(fmt::format("Failed to write data: {}", conn.last_error())));
        }
        if (n == 0) return Err(failed("Failed to write data: the server accepted nothing"));
        start += static_cast<std::size_t>(n);
        sent += static_cast<std::uint64_t>(n);
        acked += static_cast<std::uint64_t>(n);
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

// Runs `drain(connection)` on the open connection and on up to `extra` more, each opened with `open_file`.
// An extra connection that cannot be set up or cannot open the file leaves the ranges to the others, so a
// server that allows one login at a time still gets the whole transfer. A written file must also close
// cleanly, as the server may report a failed write only then.
void run_connections(const SftpConfig& config, const SshOptions& options, RangeWork& work, std::size_t extra,
                     const std::function<Result<LIBSSH2_SFTP_HANDLE*, ProtocolError>(SshConnection&)>& open_file,
                     const std::function<bool(SshConnection&, LIBSSH2_SFTP_HANDLE*)>& drain,
                     const std::function<void()>& first, bool close_must_succeed) {
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k <= extra; ++k) {
        try {
            threads.emplace_back([&, k] {
                auto c = connect_ssh_session(config, options, work.cut_token());
                if (!c) {
                    if (!work.token().stop_requested()) {
                        log::debug(kLogTarget, "Extra SFTP connection {} unavailable: {}", k, c.error().display());
                    }
                    return;
                }
                auto opened = open_file(**c);
                if (!opened) {
                    log::debug(kLogTarget, "Extra SFTP connection {} unavailable: {}", k, opened.error().display());
                    return;
                }
                SftpFile file(**c, *opened);
                if (!drain(**c, file.get())) return;
                if (!file.close() && close_must_succeed) {
                    work.fail(failed(fmt::format("Failed to close remote file: {}", (*c)->last_error())));
                    return;
                }
                (*c)->finish();
            });
        } catch (const std::system_error&) {
            // Without a thread the connections already running take its ranges.
            break;
        }
    }
    first();
}

// Splits [0, size) into ranges, one per connection, and reads them at once. Any range that fails stops the
// others and fails the download; a range that ends short (the file shrank) counts what it got, so the total
// shows the shortfall.
Result<std::uint64_t, ProtocolError> pull_ranges(const SftpConfig& config, const SshOptions& options,
                                                 SshConnection& conn, LIBSSH2_SFTP_HANDLE* remote,
                                                 const std::string& source, int fd, std::uint64_t size,
                                                 const ProgressCallback& progress, std::stop_token stop) {
    RangeWork work(split_ranges(0, size, options.split_sessions), conn, stop, true);
    // One caller at a time: the ranges arrive on several threads.
    std::mutex progress_mutex;
    std::uint64_t received = 0;
    auto written = [&](std::uint64_t n) {
        std::lock_guard lock(progress_mutex);
        received += n;
        if (progress) progress(received, size);
    };
    auto drain = [&](SshConnection& c, LIBSSH2_SFTP_HANDLE* h) {
        BlockingThrottle unlimited(kNoBandwidthLimit);
        std::vector<unsigned char> batch(kMaxBatch);
        while (auto i = work.take()) {
            libssh2_sftp_seek64(h, work.range(*i).begin);
            auto r = read_range(c, h, fd, work.range(*i), unlimited, batch, written, work.token());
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
        [&](SshConnection& c) { return open_for_reading(c, source); }, drain, [&] { drain(conn, remote); }, false);
    if (stop.stop_requested()) return Err(cancelled());
    if (auto failure = work.failure()) return Err(std::move(*failure));
    if (!work.all_complete()) {
        return Err(failed(fmt::format("Download incomplete: received {} of {} bytes", work.total(), size)));
    }
    return Ok(work.total());
}

// Ends the remote file at `length`: through `remote` when its connection still works, else over a new
// connection. Failure: the cause.
Result<void, std::string> cut_remote_file(const SftpConfig& config, const SshOptions& options,
                                          LIBSSH2_SFTP_HANDLE* remote, bool usable, const std::string& destination,
                                          std::uint64_t length) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    attrs.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attrs.filesize = length;
    if (usable && libssh2_sftp_fsetstat(remote, &attrs) == 0) return ok();
    auto fresh = connect_ssh_session(config, options, {});
    if (!fresh) return Err(fresh.error().detail());
    if (libssh2_sftp_stat_ex((*fresh)->sftp(), destination.c_str(), static_cast<unsigned int>(destination.size()),
                             LIBSSH2_SFTP_SETSTAT, &attrs) != 0) {
        return Err((*fresh)->last_error());
    }
    (*fresh)->finish();
    return ok();
}

// Splits [offset, size) into ranges, one per connection, and writes them at once, each connection with its
// own handle on the remote file the first one created. Progress reports the bytes acknowledged from the
// offset on without a gap, from the calling thread only. A failure of one range ends the others between two
// writes; a stop request cuts them. After any failure the remote file is cut where its data ends without a
// gap, as a single connection would have left it, so that no full-length file with holes remains.
Result<std::uint64_t, ProtocolError> push_ranges(const SftpConfig& config, const SshOptions& options,
                                                 SshConnection& conn, LIBSSH2_SFTP_HANDLE* remote,
                                                 const std::string& destination, int fd, std::uint64_t offset,
                                                 std::uint64_t size, const ProgressCallback& progress,
                                                 std::stop_token stop) {
    std::vector<ByteRange> ranges = split_ranges(offset, size, options.split_sessions);
    ranges.back().end = size;
    RangeWork work(std::move(ranges), conn, stop, false);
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
    auto drain = [&](SshConnection& c, LIBSSH2_SFTP_HANDLE* h, const std::function<void()>& tick) {
        std::vector<unsigned char> window(2 * kMaxBatch);
        while (!work.token().stop_requested()) {
            const auto i = work.take();
            if (!i) break;
            auto r = write_range(c, h, fd, work.range(*i), size, window, work.done(*i), tick, work.token());
            if (!r) {
                work.fail(std::move(r).error());
                return false;
            }
            work.finish(*i, *r);
        }
        return true;
    };
    auto open_file = [&](SshConnection& c) -> Result<LIBSSH2_SFTP_HANDLE*, ProtocolError> {
        LIBSSH2_SFTP_HANDLE* raw =
            libssh2_sftp_open_ex(c.sftp(), destination.c_str(), static_cast<unsigned int>(destination.size()),
                                 LIBSSH2_FXF_WRITE, 0, LIBSSH2_SFTP_OPENFILE);
        if (!raw) return Err(failed(fmt::format("Failed to open remote file '{}': {}", destination, c.last_error())));
        ++running;
        return Ok(raw);
    };
    auto extra_drain = [&](SshConnection& c, LIBSSH2_SFTP_HANDLE* h) {
        const bool drained = drain(c, h, notify);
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
            if (!drain(conn, remote, report)) {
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
    std::optional<ProtocolError> failure = work.failure();
    if (stop.stop_requested()) {
        failure = cancelled();
    } else if (!failure && !work.all_complete()) {
        failure = failed("Failed to write data: a range was left unwritten");
    } else if (!failure) {
        // Every range is written; a source that has grown since it was opened still fails.
        if (auto ends = expect_source_end(fd, size); !ends) failure = std::move(ends).error();
    }
    if (!failure) {
        report();
        return Ok(work.done_prefix());
    }
    const std::uint64_t length = offset + work.done_prefix();
    auto cut = cut_remote_file(config, options, remote, first_usable && !stop.stop_requested(), destination, length);
    if (cut) {
        log::debug(kLogTarget, "Remote file '{}' cut to {} bytes after a failed upload", destination, length);
        report();
        return Err(std::move(*failure));
    }
    // What lies past the start on the server is unknown now: nothing counts as confirmed.
    if (progress) progress(0, size);
    const std::string note = fmt::format("; the remote file could not be cut to its complete part: {}", cut.error());
    if (failure->kind() == ProtocolError::Kind::TransferFailed) return Err(failed(failure->detail() + note));
    return Err(failed(failure->display() + note));
}

}  // namespace

SftpHandler::SftpHandler(SftpConfig config)
    : SftpHandler(std::move(config), SshOptions{{}, default_known_hosts_files()}) {}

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
    // A new remote file is readable by no one the source keeps out.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return Err(ProtocolError::io_errno(errno));
    const long mode = static_cast<long>(0644 & st.st_mode);

    // The first piece is read before connecting, so an unreadable source (a folder) fails without a connection.
    BlockingThrottle limiter(throttle ? throttle->limit() : kNoBandwidthLimit);
    const std::size_t cap = batch_size(limiter.limit());
    std::vector<unsigned char> window(2 * cap);
    UploadReader reader(file, offset);
    auto first = reader.next(window.data(), kNetPiece);
    if (!first) return Err(std::move(first).error());

    auto connected = connect_ssh_session(config_, options_, stop);
    if (!connected) return Err(std::move(connected).error());
    SshConnection& conn = **connected;
    auto path_len = static_cast<unsigned int>(destination.size());

    LIBSSH2_SFTP_HANDLE* raw = nullptr;
    if (offset == 0) {
        raw = libssh2_sftp_open_ex(conn.sftp(), destination.c_str(), path_len,
                                   LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, mode,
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

    if (limiter.limit() == kNoBandwidthLimit && options_.split_sessions > 1 &&
        size - std::min(offset, size) >= std::max<std::uint64_t>(options_.split_min_size, 1)) {
        auto sent =
            push_ranges(config_, options_, conn, remote.get(), destination, file.fd(), offset, size, progress, stop);
        if (!sent) return Err(std::move(sent).error());
        if (!remote.close()) return Err(failed(fmt::format("Failed to close remote file: {}", conn.last_error())));
        conn.finish();
        log::debug(kLogTarget, "SFTP push completed: {} bytes to '{}'", *sent, destination);
        return ok();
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
                auto got = reader.next(window.data() + end, kNetPiece);
                if (!got) return Err(std::move(got).error());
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
                                              const ProgressCallback& progress, Throttle* throttle,
                                              std::stop_token stop) {
    auto create_failed = [&](const FileReplaceError& error) {
        return Err(failed(fmt::format("Failed to create local file '{}': {}", destination, error.text)));
    };
    // A folder can never be written: refuse it before connecting rather than after the whole download.
    if (auto writable = check_replaceable(destination); !writable) return create_failed(writable.error());

    auto connected = connect_ssh_session(config_, options_, stop);
    if (!connected) return Err(std::move(connected).error());
    SshConnection& conn = **connected;

    auto opened = open_for_reading(conn, source);
    if (!opened) return Err(std::move(opened).error());
    SftpFile remote(conn, *opened);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_fstat_ex(remote.get(), &attrs, 0) != 0) {
        return Err(failed(fmt::format("Failed to stat remote file: {}", conn.last_error())));
    }
    const bool size_known = has_size(attrs);
    const std::uint64_t remote_size = size_known ? attrs.filesize : 0;

    auto opened_local = FileReplacement::open(destination);
    if (!opened_local) return create_failed(opened_local.error());
    FileReplacement& part = *opened_local;
    BlockingThrottle limiter(throttle ? throttle->limit() : kNoBandwidthLimit);
    std::uint64_t received = 0;
    // Ranges land at their offsets: a pipe written in place takes one stream in order.
    if (part.seekable() && size_known && limiter.limit() == kNoBandwidthLimit && options_.split_sessions > 1 &&
        remote_size >= std::max<std::uint64_t>(options_.split_min_size, 1)) {
        auto got = pull_ranges(config_, options_, conn, remote.get(), source, part.fd(), remote_size, progress, stop);
        if (!got) return Err(std::move(got).error());
        received = *got;
    } else {
        std::vector<unsigned char> batch(batch_size(limiter.limit()));
        std::uint64_t so_far = 0;
        auto written = [&](std::uint64_t n) {
            so_far += n;
            if (progress) progress(so_far, remote_size);
        };
        auto got = read_range(conn, remote.get(), part.fd(), {0, std::nullopt}, limiter, batch, written, stop);
        if (!got) return Err(std::move(got).error());
        received = *got;
    }
    if (size_known && received < remote_size) {
        return Err(failed(fmt::format("Download incomplete: received {} of {} bytes", received, remote_size)));
    }
    // Every byte has arrived: a failed close of the read handle changes nothing.
    (void)remote.close();
    conn.finish();
    if (auto committed = part.commit(); !committed) {
        return Err(failed(fmt::format("Failed to write local data: {}", committed.error().text)));
    }
    log::info(kLogTarget, "SFTP pull completed: {} bytes (remote size: {})", received, remote_size);
    return ok();
}

}  // namespace vyn
