#include "jobs/executor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <string_view>

#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/compression.hpp"
#include "core/exclusions.hpp"
#include "core/hooks.hpp"
#include "core/protocols/factory.hpp"
#include "core/throttle.hpp"

namespace vyn {
namespace {

constexpr std::array<std::string_view, 18> kTransientWords = {"timeout",
                                                              "timed out",
                                                              "connection reset",
                                                              "connection refused",
                                                              "network",
                                                              "temporary",
                                                              "unavailable",
                                                              "503",
                                                              "502",
                                                              "504",
                                                              "econnrefused",
                                                              "econnreset",
                                                              "etimedout",
                                                              "eagain",
                                                              "ewouldblock",
                                                              "broken pipe",
                                                              "host unreachable",
                                                              "no route to host"};

// Lower-cases the whole text; the only non-ASCII characters whose lower case is ASCII are handled,
// since every word to find is ASCII.
std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE
            out += "i\xCC\x87";
            i += 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The whole failure text of a run ended by a stop request: not retried, no on-failure hook.
constexpr const char* kCancelled = "Transfer cancelled";

// The default handler builder: the job's connection fields, nothing else.
Result<std::unique_ptr<ProtocolHandler>, std::string> job_handler(const ScheduledJob& job) {
    return make_handler({job.protocol, job.host, job.port, job.username, job.password, job.private_key_path});
}

HookCommands hook_commands(const JobHooks& hooks) {
    return {hooks.pre_transfer, hooks.post_transfer, hooks.on_failure};
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Removes the temporary archive of an attempt, logging the outcome.
void remove_archive(const std::filesystem::path& archive, const char* success_line) {
    std::error_code ec;
    if (!std::filesystem::exists(archive, ec)) return;
    if (!std::filesystem::remove(archive, ec) || ec) {
        log::warn(kExecutorTarget, "Failed to remove compressed file '{}': {}", archive.string(),
                  ec ? ec.message() : std::string("not removed"));
        return;
    }
    log::info(kExecutorTarget, "{}{}", success_line, archive.string());
}

// Packs the source when the setting and the file type call for it; the archive path on success.
std::optional<std::filesystem::path> pack_source(const ScheduledJob& job, std::stop_token stop) {
    if (!compression_enabled(job.compression) || !path_exists(job.source)) return std::nullopt;
    double ratio = estimate_compression_ratio(job.source);
    if (!(ratio < 1.0)) {
        log::info(kExecutorTarget, "File type does not benefit from compression, skipping compression");
        return std::nullopt;
    }
    log::info(kExecutorTarget, "Compressing source file '{}' before transfer", job.source);
    CompressionOptions options;
    options.level = level_for_job(job.compression_level);
    options.max_file_size = 0;
    auto packed = Compressor(options).compress_file(job.source, stop);
    if (!packed) {
        if (stop.stop_requested()) return std::nullopt;  // the run is cancelled, not sent unpacked
        log::warn(kExecutorTarget, "Compression failed, proceeding without compression: {}", packed.error().text());
        return std::nullopt;
    }
    log::info(kExecutorTarget, "Compression successful: {} -> {} ({}% reduction)", job.source,
              packed->output_path.string(), reduction_percent(*packed));
    return packed->output_path;
}

void unpack_destination(const ScheduledJob& job) {
    // Only a local destination names a file here; a remote path must not reach the local disk.
    if (!is_local_protocol(job.protocol)) {
        log::warn(kExecutorTarget, "Destination '{}' is not a local file. File remains compressed.", job.destination);
        return;
    }
    log::info(kExecutorTarget, "Decompressing transferred file at '{}'", job.destination);
    auto unpacked = Compressor().decompress_file(job.destination);
    if (!unpacked) {
        log::warn(kExecutorTarget, "Decompression failed: {}. File remains compressed.", unpacked.error().text());
        return;
    }
    log::info(kExecutorTarget, "Decompression successful: {} files extracted to '{}'", unpacked->files_extracted,
              unpacked->output_dir.string());
}

void run_on_failure(const std::optional<JobHooks>& hooks, const Uuid& id, const ScheduledJob& job,
                    std::stop_token stop) {
    if (!hooks) return;
    auto outcome = run_on_failure_hook(hook_commands(*hooks), id, job.source, job.destination, stop);
    if (outcome.kind == HookOutcome::Kind::NonZeroExit) {
        log::warn(kExecutorTarget, "On-failure hook failed with exit code {}", outcome.exit_code);
    }
}

// What a resumed upload relies on: the source is still the file whose head the server holds.
struct SourceIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime {};

    bool operator==(const SourceIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The identity of a local regular file; none for anything else.
std::optional<SourceIdentity> identify(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SourceIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Only uploads continue from an offset; a download always starts again (its partial file is removed).
bool uploads_source(const ScheduledJob& job, bool source_is_local_file) {
    if (job.protocol == "ftp" || job.protocol == "ftps") return true;
    return job.protocol == "sftp" && source_is_local_file;
}

// Carries the handler's byte count into the attempt's record: at most once per interval while the transfer
// runs (handlers report every piece; taking the queue's lock that often would cost), and always once with
// the last count after it has returned. Callable from any thread.
class RecordProgress {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // `start`: the count before any byte moves (a resumed upload's offset, already on the server).
    RecordProgress(TransferQueue& queue, const Uuid& id, uint64_t start, Now now)
        : queue_(queue), id_(id), now_(std::move(now)), latest_(start) {}

    ProgressCallback callback() {
        return [this](uint64_t done, uint64_t) { report(done); };
    }

    // Writes the last count reported; once the transfer has returned nothing reports any more.
    void flush() { write(latest_.load(std::memory_order_relaxed)); }

private:
    void report(uint64_t done) {
        latest_.store(done, std::memory_order_relaxed);
        const int64_t now = ticks(now_ ? now_() : std::chrono::steady_clock::now());
        int64_t due = next_due_.load(std::memory_order_relaxed);
        if (now < due) return;
        if (!next_due_.compare_exchange_strong(due, now + ticks(kProgressInterval), std::memory_order_relaxed)) {
            return;  // another thread took this turn
        }
        write(latest_.load(std::memory_order_relaxed));
    }

    void write(uint64_t bytes) {
        (void)queue_.update_transfer(id_, [bytes](QueuedTransfer& t) -> Result<void, QueueError> {
            t.bytes_transferred = bytes;
            return ok();
        });
    }

    template <typename D>
    static int64_t ticks(D d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    static int64_t ticks(std::chrono::steady_clock::time_point t) { return ticks(t.time_since_epoch()); }

    TransferQueue& queue_;
    const Uuid id_;
    const Now now_;
    std::atomic<uint64_t> latest_;
    std::atomic<int64_t> next_due_{std::numeric_limits<int64_t>::min()};
};

TransferRecord attempt_record(const ScheduledJob& job, const Uuid& id, uint64_t size, int32_t attempt,
                              uint64_t checkpoint) {
    TransferRecord r;
    r.id = id.to_string();
    r.source = job.source;
    r.destination = job.destination;
    r.protocol = job.protocol;
    r.status = TransferStatus::Queued;
    if (size != 0) r.bytes_total = size;
    r.created_at = now_rfc3339();
    r.retry_count = 0;
    r.encryption_enabled = job.encryption_enabled;
    r.max_bandwidth_mbps = job.max_bandwidth_mbps;
    if (attempt > 0) r.checkpoint_offset = checkpoint;
    return r;
}

}  // namespace

bool is_retryable_error(std::string_view error) {
    std::string lower = lower_for_matching(error);
    for (auto word : kTransientWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

uint64_t backoff_ms(uint64_t base, int32_t attempt) {
    uint64_t wait = std::min(base, kMaxRetryWaitMs);
    for (int32_t i = 0; i < attempt && wait < kMaxRetryWaitMs; ++i) wait = std::min(wait * 2, kMaxRetryWaitMs);
    return wait;
}

std::string format_wait(uint64_t millis) {
    auto trimmed = [](uint64_t whole, uint64_t frac, const char* unit) {
        if (frac == 0) return fmt::format("{}{}", whole, unit);
        std::string digits = fmt::format("{:03}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        return fmt::format("{}.{}{}", whole, digits, unit);
    };
    if (millis >= 1000) return trimmed(millis / 1000, millis % 1000, "s");
    if (millis > 0) return fmt::format("{}ms", millis);
    return "0ns";
}

Result<std::string, std::string> execute_job(const ScheduledJob& job, const std::optional<JobHooks>& hooks,
                                             TransferQueue& queue, const ExecutorSeams& seams) {
    if (job.exclude_patterns) {
        ExclusionFilter filter(*job.exclude_patterns);
        if (filter.is_excluded(std::string_view(job.source))) {
            log::info(kExecutorTarget, "Job {} source '{}' is excluded by patterns, skipping transfer", job.id,
                      job.source);
            return Err("Source excluded by exclusion patterns: " + job.source);
        }
    }

    const HandlerBuilder build = seams.build_handler ? seams.build_handler : HandlerBuilder(job_handler);
    const auto sleep = seams.sleep ? seams.sleep : [](std::chrono::milliseconds wait, std::stop_token stop) {
        return sleep_until_or_stopped(std::chrono::steady_clock::now() + wait, stop);
    };
    uint64_t checkpoint = 0;
    std::optional<SourceIdentity> checkpoint_source;  // the source when the checkpoint was saved
    const uint64_t base = job.retry_backoff_ms;
    // A checkpoint holds only while the source is the file it was taken from: a new tail glued onto
    // an old head would corrupt the remote file.
    auto drop_checkpoint_if_changed = [&] {
        if (checkpoint == 0 || identify(job.source) == checkpoint_source) return;
        log::info(kExecutorTarget, "Source '{}' changed since the checkpoint was saved; transferring from the start",
                  job.source);
        checkpoint = 0;
    };

    const std::stop_token stop = seams.stop;
    for (int32_t attempt = 0; attempt <= job.max_retries; ++attempt) {
        if (stop.stop_requested()) return Err(std::string(kCancelled));
        auto built = build(job);
        if (!built) return Err(std::move(built).error());
        std::unique_ptr<ProtocolHandler> handler = std::move(built).value();

        auto size = handler->get_source_size(job.source, job.destination);
        drop_checkpoint_if_changed();
        const Uuid id = Uuid::random();
        QueuedTransfer record =
            QueuedTransfer::from_record(attempt_record(job, id, size ? *size : 0, attempt, checkpoint));
        if (auto r = queue.add_transfer(record); !r)
            return Err("Failed to add transfer to queue: " + r.error().display());
        if (auto r = queue.update_transfer(id, [](QueuedTransfer& t) { return t.mark_started(); }); !r) {
            return Err("Failed to start transfer: " + r.error().display());
        }

        // A stopped attempt leaves its record failed, like a refused one, and never reaches the dead letters.
        auto cancel = [&]() -> Result<std::string, std::string> {
            (void)queue.update_transfer(id, [](QueuedTransfer& t) { return t.mark_failed(kCancelled); });
            return Err(std::string(kCancelled));
        };
        if (hooks) {
            auto pre = run_pre_transfer_hook(hook_commands(*hooks), id, job.source, job.destination, stop);
            if (pre.kind == HookOutcome::Kind::Stopped) return cancel();
            if (pre.kind == HookOutcome::Kind::NonZeroExit) {
                std::string text = fmt::format("Pre-transfer hook failed with exit code {}", pre.exit_code);
                // Leave no record "running" for a transfer that will never happen.
                (void)queue.update_transfer(id, [&](QueuedTransfer& t) { return t.mark_failed(text); });
                return Err(std::move(text));
            }
        }

        std::optional<Throttle> throttle;
        if (record.bandwidth_limit != kNoBandwidthLimit) throttle.emplace(record.bandwidth_limit);

        if (stop.stop_requested()) return cancel();
        std::optional<std::filesystem::path> archive = pack_source(job, stop);
        if (stop.stop_requested()) {
            if (archive) remove_archive(*archive, "Removed compressed file after failure: ");
            return cancel();
        }
        const std::string sent = archive ? archive->string() : job.source;

        Result<void, ProtocolError> moved = ok();
        Throttle* limiter = throttle ? &*throttle : nullptr;
        drop_checkpoint_if_changed();
        // An archive is made afresh for every attempt: its bytes need not match what the server holds.
        const std::optional<SourceIdentity> source_before = archive ? std::nullopt : identify(job.source);
        const bool upload = !archive && uploads_source(job, source_before.has_value());
        const bool resume = attempt >= 1 && checkpoint != 0 && upload;
        RecordProgress progress(queue, id, resume ? checkpoint : 0, seams.now);
        if (resume) {
            log::info(kExecutorTarget, "Resuming transfer from checkpoint offset: {}", checkpoint);
            moved =
                handler->transfer_with_resume(sent, job.destination, progress.callback(), limiter, checkpoint, stop);
        } else {
            moved = handler->transfer(sent, job.destination, progress.callback(), limiter, stop);
        }
        // The record holds the final count before the checkpoint is read and before any hook runs.
        progress.flush();

        if (moved) {
            auto completed = queue.update_transfer(id, [](QueuedTransfer& t) { return t.mark_completed(); });
            if (!completed) return Err("Failed to complete transfer: " + completed.error().display());
            if (archive) {
                unpack_destination(job);
                remove_archive(*archive, "Removed compressed file: ");
            }
            if (hooks) {
                auto post = run_post_transfer_hook(hook_commands(*hooks), id, job.source, job.destination,
                                                   completed->bytes_transferred, stop);
                // The file arrived, but what was to follow it did not run to its end.
                if (post.kind == HookOutcome::Kind::Stopped) return Err(std::string(kCancelled));
                if (post.kind == HookOutcome::Kind::NonZeroExit) {
                    log::warn(kExecutorTarget, "Post-transfer hook failed with exit code {}", post.exit_code);
                }
            }
            if (attempt >= 1) log::info(kExecutorTarget, "Job {} succeeded on attempt {}", job.id, attempt + 1);
            return Ok(id.to_string());
        }

        const std::string failure = moved.error().display();
        if (archive) remove_archive(*archive, "Removed compressed file after failure: ");
        if (stop.stop_requested()) return cancel();

        if (attempt < job.max_retries && is_retryable_error(failure)) {
            log::warn(kExecutorTarget, "Job {} attempt {} failed with transient error: {}. Retrying...", job.id,
                      attempt + 1, failure);
            if (auto current = queue.get_transfer(id)) {
                // Bytes the server confirmed, and only for an upload whose source stayed the same file
                // throughout the attempt.
                checkpoint_source = identify(job.source);
                const bool holds = upload && source_before && source_before == checkpoint_source;
                checkpoint = holds ? current->bytes_transferred : 0;
                log::info(kExecutorTarget, "Saved checkpoint offset: {} bytes for resume", checkpoint);
            }
            run_on_failure(hooks, id, job, stop);
            std::string attempt_text = fmt::format("Attempt {} failed: {}", attempt + 1, failure);
            (void)queue.update_transfer(id, [&](QueuedTransfer& t) { return t.mark_failed(attempt_text); });
            uint64_t wait = backoff_ms(base, attempt);
            log::debug(kExecutorTarget, "Waiting {} before retry...", format_wait(wait));
            if (!sleep(millis_clamped(wait), stop)) return Err(std::string(kCancelled));
            continue;
        }

        std::string final_text = attempt >= job.max_retries && job.max_retries >= 1
                                     ? fmt::format("Transfer failed after {} attempts: {}", attempt + 1, failure)
                                     : "Transfer failed: " + failure;
        run_on_failure(hooks, id, job, stop);
        (void)queue.move_to_dead_letter(id);
        return Err(std::move(final_text));
    }
    return Err(std::string("Job execution failed: max retries exceeded"));
}

}  // namespace vyn
