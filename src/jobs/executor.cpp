#include "jobs/executor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/compression.hpp"
#include "core/exclusions.hpp"
#include "core/hooks.hpp"
#include "core/protocols/factory.hpp"
#include "core/throttle.hpp"
#include "jobs/attempt_progress.hpp"

namespace vyn {
namespace {

// The default handler builder: the job's connection fields and the run's clock, nothing else.
HandlerBuilder job_handler(const Clock& clock) {
    return [&clock](const ScheduledJob& job) {
        return make_handler({job.protocol, job.host, job.port, job.username, job.password, job.private_key_path},
                            clock);
    };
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
std::optional<std::filesystem::path> pack_source(const ScheduledJob& job, const Clock& clock, std::stop_token stop) {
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
    auto packed = Compressor(options, clock).compress_file(job.source, stop);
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

void run_on_failure(const ScheduledJob& job, const Uuid& id, std::stop_token stop) {
    if (!job.hooks) return;
    auto outcome = run_on_failure_hook(hook_commands(*job.hooks), id, job.source, job.destination, stop);
    if (outcome.kind == HookOutcome::Kind::NonZeroExit) {
        log::warn(kExecutorTarget, "On-failure hook failed with exit code {}", outcome.exit_code);
    }
}

TransferRecord attempt_record(const ScheduledJob& job, const Uuid& id, uint64_t size, int32_t attempt,
                              uint64_t checkpoint, const Clock& clock) {
    TransferRecord r;
    r.id = id.to_string();
    r.source = job.source;
    r.destination = job.destination;
    r.protocol = job.protocol;
    r.status = TransferStatus::Queued;
    if (size != 0) r.bytes_total = size;
    r.created_at = rfc3339(clock.wall_now());
    r.retry_count = 0;
    r.encryption_enabled = job.encryption_enabled;
    r.max_bandwidth_mbps = job.max_bandwidth_mbps;
    if (attempt > 0) r.checkpoint_offset = checkpoint;
    return r;
}

// What every attempt of one run shares.
struct Run {
    const ScheduledJob& job;
    TransferQueue& queue;
    const Clock& clock;
    std::stop_token stop;
};

// The run's result, or nothing when the attempt goes on (or, at its end, is retried).
using RunEnd = std::optional<Result<std::string, std::string>>;

void drop_changed_checkpoint(Checkpoint& checkpoint, const std::string& source) {
    if (!checkpoint.drop_if_changed(source)) return;
    log::info(kExecutorTarget, "Source '{}' changed since the checkpoint was saved; transferring from the start",
              source);
}

// An attempt's record, queued and started.
struct AttemptRecord {
    Uuid id;
    uint64_t bandwidth_limit = kNoBandwidthLimit;
};

Result<AttemptRecord, std::string> start_record(const Run& run, ProtocolHandler& handler, int32_t attempt,
                                                Checkpoint& checkpoint) {
    auto size = handler.get_source_size(run.job.source, run.job.destination, run.stop);
    drop_changed_checkpoint(checkpoint, run.job.source);
    const Uuid id = Uuid::random();
    QueuedTransfer record = QueuedTransfer::from_record(
        attempt_record(run.job, id, size ? *size : 0, attempt, checkpoint.offset, run.clock));
    if (auto r = run.queue.add_transfer(record); !r) {
        return Err("Failed to add transfer to queue: " + r.error().display());
    }
    if (auto r = run.queue.update_transfer(id, [](QueuedTransfer& t) { return t.mark_started(); }); !r) {
        return Err("Failed to start transfer: " + r.error().display());
    }
    return Ok(AttemptRecord{id, record.bandwidth_limit});
}

// A stopped attempt leaves its record failed, like a refused one, and never reaches the dead letters.
Result<std::string, std::string> cancel(const Run& run, const Uuid& id) {
    (void)run.queue.update_transfer(id,
                                    [](QueuedTransfer& t) { return t.mark_failed(std::string(kTransferCancelled)); });
    return Err(std::string(kTransferCancelled));
}

// The pre-transfer hook: ends the run when it is stopped or fails.
RunEnd run_pre_transfer(const Run& run, const Uuid& id) {
    if (!run.job.hooks) return std::nullopt;
    auto pre = run_pre_transfer_hook(hook_commands(*run.job.hooks), id, run.job.source, run.job.destination, run.stop);
    if (pre.kind == HookOutcome::Kind::Stopped) return cancel(run, id);
    if (pre.kind != HookOutcome::Kind::NonZeroExit) return std::nullopt;
    std::string text = fmt::format("Pre-transfer hook failed with exit code {}", pre.exit_code);
    // Leave no record "running" for a transfer that will never happen.
    (void)run.queue.update_transfer(id, [&](QueuedTransfer& t) { return t.mark_failed(text); });
    return Err(std::move(text));
}

// What the transfer of one attempt left behind.
struct Moved {
    Result<void, ProtocolError> result = ok();
    bool upload = false;  // an upload the protocol can continue later
    std::optional<SourceIdentity> source_before;
};

// Moves the source (or its archive) once, continuing from the checkpoint where the protocol can, and
// leaves the final byte count in the record.
Moved transfer_once(const Run& run, ProtocolHandler& handler, const Uuid& id, int32_t attempt, Checkpoint& checkpoint,
                    const std::optional<std::filesystem::path>& archive, Throttle* limiter) {
    const ScheduledJob& job = run.job;
    const std::string sent = archive ? archive->string() : job.source;
    Moved moved;
    drop_changed_checkpoint(checkpoint, job.source);
    // An archive is made afresh for every attempt: its bytes need not match what the server holds.
    moved.source_before = archive ? std::nullopt : identify(job.source);
    moved.upload = protocol_traits(job.protocol).resumes_uploads && moved.source_before.has_value();
    const bool resume = attempt >= 1 && checkpoint.offset != 0 && moved.upload;
    RecordProgress progress(run.queue, id, resume ? checkpoint.offset : 0, run.clock);
    if (resume) {
        log::info(kExecutorTarget, "Resuming transfer from checkpoint offset: {}", checkpoint.offset);
        moved.result = handler.transfer_with_resume(sent, job.destination, progress.callback(), limiter,
                                                    checkpoint.offset, run.stop);
    } else {
        moved.result = handler.transfer(sent, job.destination, progress.callback(), limiter, run.stop);
    }
    // The record holds the final count before the checkpoint is read and before any hook runs.
    progress.flush();
    return moved;
}

// The end of an attempt whose transfer succeeded: the record completed, the archive unpacked and removed,
// then the post-transfer hook.
Result<std::string, std::string> finish_transferred(const Run& run, const Uuid& id, int32_t attempt,
                                                    const std::optional<std::filesystem::path>& archive) {
    auto completed = run.queue.update_transfer(id, [](QueuedTransfer& t) { return t.mark_completed(); });
    if (!completed) return Err("Failed to complete transfer: " + completed.error().display());
    if (archive) {
        unpack_destination(run.job);
        remove_archive(*archive, "Removed compressed file: ");
    }
    if (run.job.hooks) {
        auto post = run_post_transfer_hook(hook_commands(*run.job.hooks), id, run.job.source, run.job.destination,
                                           completed->bytes_transferred, run.stop);
        // The file arrived, but what was to follow it did not run to its end.
        if (post.kind == HookOutcome::Kind::Stopped) return Err(std::string(kTransferCancelled));
        if (post.kind == HookOutcome::Kind::NonZeroExit) {
            log::warn(kExecutorTarget, "Post-transfer hook failed with exit code {}", post.exit_code);
        }
    }
    if (attempt >= 1) log::info(kExecutorTarget, "Job {} succeeded on attempt {}", run.job.id, attempt + 1);
    return Ok(id.to_string());
}

// A failed transfer: retried (nothing returned; the checkpoint holds where the next attempt resumes) while
// attempts remain and the failure may pass, else the run's final failure and a dead letter.
RunEnd retry_or_fail(const Run& run, const Uuid& id, int32_t attempt, Checkpoint& checkpoint, const Moved& moved,
                     const std::string& failure) {
    const ScheduledJob& job = run.job;
    if (attempt < job.max_retries && is_retryable_error(failure)) {
        log::warn(kExecutorTarget, "Job {} attempt {} failed with transient error: {}. Retrying...", job.id,
                  attempt + 1, failure);
        if (auto current = run.queue.get_transfer(id)) {
            // Bytes the server confirmed, and only for an upload whose source stayed the same file
            // throughout the attempt.
            checkpoint.source = identify(job.source);
            const bool holds = moved.upload && moved.source_before && moved.source_before == checkpoint.source;
            checkpoint.offset = holds ? current->bytes_transferred : 0;
            log::info(kExecutorTarget, "Saved checkpoint offset: {} bytes for resume", checkpoint.offset);
        }
        run_on_failure(job, id, run.stop);
        std::string attempt_text = fmt::format("Attempt {} failed: {}", attempt + 1, failure);
        (void)run.queue.update_transfer(id, [&](QueuedTransfer& t) { return t.mark_failed(attempt_text); });
        return std::nullopt;
    }

    std::string final_text = attempt >= job.max_retries && job.max_retries >= 1
                                 ? fmt::format("Transfer failed after {} attempts: {}", attempt + 1, failure)
                                 : "Transfer failed: " + failure;
    run_on_failure(job, id, run.stop);
    (void)run.queue.move_to_dead_letter(id);
    return Err(std::move(final_text));
}

// One attempt: its record, the pre-transfer hook, packing, the transfer, then the post-transfer hook or
// the failure's handling. Returns the run's result (the transfer id, the final failure text or
// "Transfer cancelled"), or nothing when the failure is retried: its record is then failed and
// `checkpoint` holds where the next attempt resumes.
RunEnd run_attempt(const Run& run, ProtocolHandler& handler, int32_t attempt, Checkpoint& checkpoint) {
    auto started = start_record(run, handler, attempt, checkpoint);
    if (!started) return Err(std::move(started).error());
    const Uuid id = started->id;
    if (auto end = run_pre_transfer(run, id)) return end;

    std::optional<Throttle> throttle;
    if (started->bandwidth_limit != kNoBandwidthLimit) throttle.emplace(started->bandwidth_limit, run.clock);

    if (run.stop.stop_requested()) return cancel(run, id);
    std::optional<std::filesystem::path> archive = pack_source(run.job, run.clock, run.stop);
    if (run.stop.stop_requested()) {
        if (archive) remove_archive(*archive, "Removed compressed file after failure: ");
        return cancel(run, id);
    }

    const Moved moved = transfer_once(run, handler, id, attempt, checkpoint, archive, throttle ? &*throttle : nullptr);
    if (moved.result) return finish_transferred(run, id, attempt, archive);

    const std::string failure = moved.result.error().display();
    if (archive) remove_archive(*archive, "Removed compressed file after failure: ");
    if (run.stop.stop_requested()) return cancel(run, id);
    return retry_or_fail(run, id, attempt, checkpoint, moved, failure);
}

}  // namespace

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

Result<std::string, std::string> execute_job(const ScheduledJob& job, TransferQueue& queue,
                                             const ExecutorSeams& seams) {
    if (job.exclude_patterns) {
        ExclusionFilter filter(*job.exclude_patterns);
        if (filter.is_excluded(std::string_view(job.source))) {
            log::info(kExecutorTarget, "Job {} source '{}' is excluded by patterns, skipping transfer", job.id,
                      job.source);
            return Err("Source excluded by exclusion patterns: " + job.source);
        }
    }

    const HandlerBuilder build = seams.build_handler ? seams.build_handler : job_handler(*seams.clock);
    const Run run{job, queue, *seams.clock, seams.stop};
    Checkpoint checkpoint;
    for (int32_t attempt = 0; attempt <= job.max_retries; ++attempt) {
        if (run.stop.stop_requested()) return Err(std::string(kTransferCancelled));
        auto built = build(job);
        if (!built) return Err(std::move(built).error());
        std::unique_ptr<ProtocolHandler> handler = std::move(built).value();

        auto end = run_attempt(run, *handler, attempt, checkpoint);
        if (end) return std::move(*end);
        uint64_t wait = backoff_ms(job.retry_backoff_ms, attempt);
        log::debug(kExecutorTarget, "Waiting {} before retry...", format_wait(wait));
        if (!run.clock.sleep_for(millis_clamped(wait), run.stop)) return Err(std::string(kTransferCancelled));
    }
    return Err(std::string("Job execution failed: max retries exceeded"));
}

}  // namespace vyn
