/*
 * Keeps transfer records in a map keyed by id, moves them through their statuses and limits how
 * many finished ones stay. The mark functions change a single record and take no lock;
 * TransferQueue applies a change to a copy under `transfers_mu_`, stamps the time and stores the
 * copy. Adding and updating then pass through note_status and drop_oldest_finished, which share
 * `finished_order_`, a map from a rising sequence number to the record's id. Dropped records live
 * on in two counters that status_counts adds in. Dead letters move to a second map with its own
 * mutex, taken after the first.
 */
#include "core/queue.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/log.hpp"
#include "common/time.hpp"

namespace vyn {

namespace {

bool counts_as_completed(TransferStatus s) {
    return s == TransferStatus::Completed;
}
bool counts_as_failed(TransferStatus s) {
    return s == TransferStatus::Failed || s == TransferStatus::DeadLetter;
}
// Queued, Running and Paused records are not finished, so they do not enter `finished_order_` and
// the limit on finished records cannot drop them.
bool is_finished(TransferStatus s) {
    return counts_as_completed(s) || counts_as_failed(s);
}

}  // namespace

std::string QueueError::display() const {
    switch (kind) {
        case Kind::Protocol: return fmt::format("Protocol error: {}", detail);
        case Kind::NotFound: return fmt::format("Transfer not found: {}", detail);
        case Kind::InvalidState: return fmt::format("Invalid state for operation: current state is {}", detail);
    }
    return detail;
}

// An id that does not parse as a UUID is replaced by a random one, so the transfer's id may differ
// from the record's. A missing total becomes 0, which update_transfer reports to the listener as
// no total. A limit of 0 means none; 100 becomes 100,000,000.
QueuedTransfer QueuedTransfer::from_record(const TransferRecord& record) {
    QueuedTransfer t;
    static_cast<TransferFields&>(t) = record;
    auto parsed = Uuid::parse(record.id);
    t.id = parsed ? *parsed : Uuid::random();
    t.bytes_total = record.bytes_total.value_or(0);
    t.bytes_transferred = record.bytes_transferred.value_or(0);
    // A u32 times 1,000,000 always fits in 64 bits.
    t.bandwidth_limit =
        record.max_bandwidth_mbps == 0 ? kNoBandwidthLimit : uint64_t{record.max_bandwidth_mbps} * 1'000'000;
    return t;
}

Result<void, QueueError> QueuedTransfer::mark_started() {
    if (status != TransferStatus::Queued) return Err(QueueError::invalid_state(status));
    status = TransferStatus::Running;
    return ok();
}

Result<void, QueueError> QueuedTransfer::mark_completed() {
    if (status != TransferStatus::Running) return Err(QueueError::invalid_state(status));
    status = TransferStatus::Completed;
    return ok();
}

Result<void, QueueError> QueuedTransfer::mark_failed(const std::string& error) {
    // A transfer may fail before it starts, so Queued is accepted as well as Running. Paused and
    // finished ones are refused and keep their earlier error text.
    if (status != TransferStatus::Queued && status != TransferStatus::Running) {
        return Err(QueueError::invalid_state(status));
    }
    status = TransferStatus::Failed;
    error_message = error;
    return ok();
}

// Unlike the other mark functions, this one accepts a record in whatever status it has.
void QueuedTransfer::mark_dead_letter(const std::string& reason) {
    status = TransferStatus::DeadLetter;
    error_message = reason;
}

void TransferQueue::stamp(QueuedTransfer& record) const {
    switch (record.status) {
        case TransferStatus::Running: record.started_at = rfc3339(clock_->wall_now()); return;
        case TransferStatus::Completed:
        case TransferStatus::Failed:
        case TransferStatus::DeadLetter: record.completed_at = rfc3339(clock_->wall_now()); return;
        case TransferStatus::Queued:
        case TransferStatus::Paused: return;
    }
}

// A `finished_seq` of 0 means the entry is not in `finished_order_`, so the numbers handed out
// must start above 0. Going from one finished status to another keeps the place. A record that
// leaves the finished statuses loses its number and gets a new, higher one when it finishes again.
// The caller holds `transfers_mu_` exclusively.
void TransferQueue::note_status(const Uuid& id, Entry& entry) {
    bool finished = is_finished(entry.record.status);
    if (finished && entry.finished_seq == 0) {
        entry.finished_seq = next_finished_seq_++;
        finished_order_.emplace(entry.finished_seq, id);
    } else if (!finished && entry.finished_seq != 0) {
        forget_finished(entry);
        entry.finished_seq = 0;
    }
}

// Leaves `finished_seq` as it was, so the caller must reset it or erase the entry afterwards.
void TransferQueue::forget_finished(const Entry& entry) {
    if (entry.finished_seq != 0) finished_order_.erase(entry.finished_seq);
}

void TransferQueue::drop_oldest_finished() {
    while (finished_order_.size() > kMaxFinishedRecords) {
        auto oldest = finished_order_.begin();
        // The id is looked up before the erase below, which invalidates `oldest`.
        auto it = transfers_.find(oldest->second);
        finished_order_.erase(oldest);
        if (it == transfers_.end()) continue;
        if (counts_as_completed(it->second.record.status)) ++dropped_completed_;
        if (counts_as_failed(it->second.record.status)) ++dropped_failed_;
        transfers_.erase(it);
    }
}

Result<void, QueueError> TransferQueue::add_transfer(QueuedTransfer record) {
    std::unique_lock lock(transfers_mu_);
    // Copied out first, because the record is moved into a temporary Entry even when the id turns
    // out to be taken.
    Uuid id = record.id;
    auto [it, inserted] = transfers_.try_emplace(id, Entry{std::move(record)});
    if (!inserted) return Err(QueueError::protocol(fmt::format("Transfer with ID {} already exists", id.to_string())));
    // A record can arrive already finished, for instance from from_record, so it has to be
    // numbered and counted against the limit here too.
    note_status(id, it->second);
    drop_oldest_finished();
    return ok();
}

std::optional<QueuedTransfer> TransferQueue::get_transfer(const Uuid& id) const {
    std::shared_lock lock(transfers_mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return std::nullopt;
    return it->second.record;
}

// Both `change` and the progress listener run while the exclusive lock is held, so neither may
// call back into a method of this queue that takes it. The listener hears of an update only when
// the byte count differs from the stored one.
Result<QueuedTransfer, QueueError> TransferQueue::update_transfer(const Uuid& id, const TransferChange& change) {
    std::unique_lock lock(transfers_mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return Err(QueueError::not_found(id));

    // Work on a copy so that a failed change leaves the stored record as it was.
    QueuedTransfer changed = it->second.record;
    if (auto r = change(changed); !r) return Err(std::move(r).error());
    changed.id = id;  // the key stays the record's identity
    if (changed.status != it->second.record.status) stamp(changed);

    uint64_t bytes_before = it->second.record.bytes_transferred;
    it->second.record = changed;
    if (changed.bytes_transferred != bytes_before && progress_listener_) {
        progress_listener_({id, changed.bytes_transferred,
                            changed.bytes_total == 0 ? std::nullopt : std::optional<uint64_t>(changed.bytes_total)});
    }
    note_status(id, it->second);
    drop_oldest_finished();
    // Returns the local copy, not the map entry, which drop_oldest_finished may have erased.
    return changed;
}

Result<QueuedTransfer, QueueError> TransferQueue::move_to_dead_letter(const Uuid& id) {
    std::unique_lock transfers_lock(transfers_mu_);
    std::unique_lock dead_lock(dead_letters_mu_);

    auto it = transfers_.find(id);
    if (it == transfers_.end()) return Err(QueueError::not_found(id));
    // Must come before the erase; otherwise `finished_order_` would keep an id without a record,
    // and that id would take up a place in the limit.
    forget_finished(it->second);
    QueuedTransfer record = std::move(it->second.record);
    transfers_.erase(it);

    std::string reason = record.error_message.value_or("Max retries exceeded");
    record.mark_dead_letter(reason);
    stamp(record);
    // A dead letter already stored under this id is replaced.
    dead_letters_.insert_or_assign(id, record);

    // Release in reverse order of taking.
    dead_lock.unlock();
    transfers_lock.unlock();
    return record;
}

QueueStatusCounts TransferQueue::status_counts() const {
    std::shared_lock lock(transfers_mu_);
    QueueStatusCounts counts;
    // Starts from the dropped records so that totals do not shrink when the limit removes some: 3
    // dropped and 2 kept completed transfers give 5.
    counts.completed = dropped_completed_;
    counts.failed = dropped_failed_;
    for (const auto& [id, entry] : transfers_) {
        switch (entry.record.status) {
            case TransferStatus::Completed: ++counts.completed; break;
            case TransferStatus::Running: ++counts.running; break;
            case TransferStatus::Queued:
            case TransferStatus::Paused: ++counts.pending; break;
            case TransferStatus::Failed:
            case TransferStatus::DeadLetter: ++counts.failed; break;
        }
    }
    return counts;
}

void TransferQueue::set_progress_listener(ProgressListener listener) {
    std::unique_lock lock(transfers_mu_);
    progress_listener_ = std::move(listener);
}

void TransferQueue::shutdown() {
    log::info(kQueueLogTarget, "Initiating graceful shutdown");
    shutdown_.store(true, std::memory_order_seq_cst);
    publish_shutdown_notice();
}

// Returns how many transfers are still running, 0 once none are. The count comes before the
// timeout test, so even a zero timeout gets a real answer. The sleep is not shortened to fit: with
// a 250 ms timeout and checks every 100 ms, the wait ends at about 300 ms.
uint64_t TransferQueue::wait_for_running_transfers(std::chrono::milliseconds timeout, std::stop_token stop,
                                                   std::chrono::milliseconds check_every, const Clock& clock) const {
    using namespace std::chrono;
    const auto start = clock.now();
    for (;;) {
        uint64_t running = 0;
        {
            // Held only for the count, so transfers can record their completion while this thread
            // sleeps.
            std::shared_lock lock(transfers_mu_);
            for (const auto& [id, entry] : transfers_) {
                if (entry.record.status == TransferStatus::Running) ++running;
            }
        }
        if (running == 0) return 0;
        // Compare in milliseconds: a huge timeout must not overflow a nanosecond conversion.
        if (duration_cast<milliseconds>(clock.now() - start) >= timeout) return running;
        if (stop.stop_requested()) return running;
        (void)clock.sleep_for(check_every, stop);
    }
}

}  // namespace vyn
