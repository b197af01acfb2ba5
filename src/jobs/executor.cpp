#include "jobs/executor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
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

// What every attempt of one run shares.
struct Run {
    const ScheduledJob& job;
    const std::optional<JobHooks>& hooks;
    TransferQueue& queue;
    const Clock& clock;
    std::stop_token stop;
};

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
    if (run.hooks) {
        auto post = run_post_transfer_hook(hook_commands(*run.hooks), id, run.job.source, run.job.destination,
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

// One attempt: its record, the pre-transfer hook, packing, the transfer, then the post-transfer hook or
// the failure's handling. Returns the run's result (the transfer id, the final failure text or
// "Transfer cancelled"), or nothing when the failure is retried: its record is then failed and
// `checkpoint` holds where the next attempt resumes.
std::optional<Result<std::string, std::string>> run_attempt(const Run& run, ProtocolHandler& handler, int32_t attempt,
                                                            Checkpoint& checkpoint) {
    const ScheduledJob& job = run.job;
    const std::optional<JobHooks>& hooks = run.hooks;
    TransferQueue& queue = run.queue;
    const std::stop_token stop = run.stop;

    auto size = handler.get_source_size(job.source, job.destination);
    checkpoint.drop_if_changed(job.source);
    const Uuid id = Uuid::random();
    QueuedTransfer record =
        QueuedTransfer::from_record(attempt_record(job, id, size ? *size : 0, attempt, checkpoint.offset));
    if (auto r = queue.add_transfer(record); !r) return Err("Failed to add transfer to queue: " + r.error().display());
    if (auto r = queue.update_transfer(id, [](QueuedTransfer& t) { return t.mark_started(); }); !r) {
        return Err("Failed to start transfer: " + r.error().display());
    }

    // A stopped attempt leaves its record failed, like a refused one, and never reaches the dead letters.
    auto cancel = [&]() -> Result<std::string, std::string> {
        (void)queue.update_transfer(id,
                                    [](QueuedTransfer& t) { return t.mark_failed(std::string(kTransferCancelled)); });
        return Err(std::string(kTransferCancelled));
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
    if (record.bandwidth_limit != kNoBandwidthLimit) throttle.emplace(record.bandwidth_limit, run.clock);

    if (stop.stop_requested()) return cancel();
    std::optional<std::filesystem::path> archive = pack_source(job, stop);
    if (stop.stop_requested()) {
        if (archive) remove_archive(*archive, "Removed compressed file after failure: ");
        return cancel();
    }
    const std::string sent = archive ? archive->string() : job.source;

    Result<void, ProtocolError> moved = ok();
    Throttle* limiter = throttle ? &*throttle : nullptr;
    checkpoint.drop_if_changed(job.source);
    // An archive is made afresh for every attempt: its bytes need not match what the server holds.
    const std::optional<SourceIdentity> source_before = archive ? std::nullopt : identify(job.source);
    const bool upload = !archive && uploads_source(job, source_before.has_value());
    const bool resume = attempt >= 1 && checkpoint.offset != 0 && upload;
    RecordProgress progress(queue, id, resume ? checkpoint.offset : 0, run.clock);
    if (resume) {
        log::info(kExecutorTarget, "Resuming transfer from checkpoint offset: {}", checkpoint.offset);
        moved =
            handler.transfer_with_resume(sent, job.destination, progress.callback(), limiter, checkpoint.offset, stop);
    } else {
        moved = handler.transfer(sent, job.destination, progress.callback(), limiter, stop);
    }
    // The record holds the final count before the checkpoint is read and before any hook runs.
    progress.flush();

    if (moved) return finish_transferred(run, id, attempt, archive);

    const std::string failure = moved.error().display();
    if (archive) remove_archive(*archive, "Removed compressed file after failure: ");
    if (stop.stop_requested()) return cancel();

    if (attempt < job.max_retries && is_retryable_error(failure)) {
        log::warn(kExecutorTarget, "Job {} attempt {} failed with transient error: {}. Retrying...", job.id,
                  attempt + 1, failure);
        if (auto current = queue.get_transfer(id)) {
            // Bytes the server confirmed, and only for an upload whose source stayed the same file
            // throughout the attempt.
            checkpoint.source = identify(job.source);
            const bool holds = upload && source_before && source_before == checkpoint.source;
            checkpoint.offset = holds ? current->bytes_transferred : 0;
            log::info(kExecutorTarget, "Saved checkpoint offset: {} bytes for resume", checkpoint.offset);
        }
        run_on_failure(hooks, id, job, stop);
        std::string attempt_text = fmt::format("Attempt {} failed: {}", attempt + 1, failure);
        (void)queue.update_transfer(id, [&](QueuedTransfer& t) { return t.mark_failed(attempt_text); });
        return std::nullopt;
    }

    std::string final_text = attempt >= job.max_retries && job.max_retries >= 1
                                 ? fmt::format("Transfer failed after {} attempts: {}", attempt + 1, failure)
                                 : "Transfer failed: " + failure;
    run_on_failure(hooks, id, job, stop);
    (void)queue.move_to_dead_letter(id);
    return Err(std::move(final_text));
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
    const Run run{job, hooks, queue, *seams.clock, seams.stop};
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
