// The in-memory transfer queue: one record per transfer attempt, dead letters and the shutdown flag.
// Nothing here touches the database; the queue lives as long as its holders (shared via std::shared_ptr).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "core/throttle.hpp"
#include "core/transfer_record.hpp"
#include "core/transfer_status.hpp"

namespace vyn {

inline constexpr const char* kQueueLogTarget = "vyn_agent::core::queue";

struct QueueError {
    enum class Kind { Protocol, NotFound, InvalidState };
    Kind kind;
    // Protocol: the message; NotFound: the hyphenated id; InvalidState: the current status text.
    std::string detail;

    static QueueError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
    static QueueError not_found(const Uuid& id) { return {Kind::NotFound, id.to_string()}; }
    static QueueError invalid_state(TransferStatus current) {
        return {Kind::InvalidState, std::string(as_str(current))};
    }

    std::string display() const;
    bool operator==(const QueueError&) const = default;
};

struct QueuedTransfer : TransferFields {
    Uuid id;
    uint64_t bytes_total = 0;
    uint64_t bytes_transferred = 0;
    uint64_t bandwidth_limit = kNoBandwidthLimit;  // bytes per second

    // An id that is not a UUID text gets a new random UUID; max_bandwidth_mbps 0 means no limit.
    static QueuedTransfer from_record(const TransferRecord& record);

    // The state changes; from a state that does not allow one, nothing changes. The queue that applies
    // a change stamps its time (started_at, completed_at).
    Result<void, QueueError> mark_started();                         // queued -> running
    Result<void, QueueError> mark_completed();                       // running -> completed
    Result<void, QueueError> mark_failed(const std::string& error);  // queued, running -> failed
    void mark_dead_letter(const std::string& reason);                // any -> dead_letter

    bool operator==(const QueuedTransfer&) const = default;
};

struct TransferProgress {
    Uuid transfer_id;
    uint64_t bytes_transferred = 0;
    std::optional<uint64_t> bytes_total;
};

struct QueueStatusCounts {
    uint64_t completed = 0;
    uint64_t running = 0;
    uint64_t pending = 0;  // queued or paused
    uint64_t failed = 0;   // failed or dead_letter
    bool operator==(const QueueStatusCounts&) const = default;
};

// One state change applied to a stored record by update_transfer, e.g.
// [](QueuedTransfer& t) { return t.mark_started(); }
using TransferChange = std::function<Result<void, QueueError>(QueuedTransfer&)>;

// Receives the progress events of a queue, in the order their changes were made.
using ProgressListener = std::function<void(const TransferProgress&)>;

class TransferQueue {
public:
    // Finished (completed or failed) records kept in the active map; older ones are dropped, their
    // statuses kept in counters, so a long-running agent does not grow without bound.
    static constexpr size_t kMaxFinishedRecords = 1000;

    // `clock` gives the wall time of the records' stamps; it must outlive the queue.
    explicit TransferQueue(const Clock& clock = real_clock()) : clock_(&clock) {}
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // Fails with Protocol "Transfer with ID {} already exists" when the id is in the active map.
    Result<void, QueueError> add_transfer(QueuedTransfer record);
    std::optional<QueuedTransfer> get_transfer(const Uuid& id) const;
    // Applies the change to the stored record and returns a copy; a failed change leaves it as it was.
    Result<QueuedTransfer, QueueError> update_transfer(const Uuid& id, const TransferChange& change);
    // Takes the record out of the active map into the dead letters (reason: its error message, else
    // "Max retries exceeded").
    Result<QueuedTransfer, QueueError> move_to_dead_letter(const Uuid& id);
    QueueStatusCounts status_counts() const;

    // Every later change of a record's byte count is handed to `listener` (empty: nobody listens). It runs
    // under the queue's lock, so it must return quickly and must not call the queue.
    void set_progress_listener(ProgressListener listener);

    void shutdown();
    bool is_shutdown() const { return shutdown_.load(std::memory_order_seq_cst); }

    // Counts running records every `check_every` until none runs, the timeout has passed or a stop is
    // requested; returns the number still running (0 when none).
    uint64_t wait_for_running_transfers(std::chrono::milliseconds timeout, std::stop_token stop = {},
                                        std::chrono::milliseconds check_every = std::chrono::milliseconds(100),
                                        const Clock& clock = real_clock()) const;

private:
    struct Entry {
        QueuedTransfer record;
        uint64_t finished_seq = 0;  // position in finished_order_, 0 while not finished
    };

    // Stamps the time of a change into `record`'s current status.
    void stamp(QueuedTransfer& record) const;
    // The helpers below run with transfers_mu_ held for writing.
    void note_status(const Uuid& id, Entry& entry);
    void forget_finished(const Entry& entry);
    void drop_oldest_finished();

    // The shutdown notice has no subscriber in the agent: publishing drops it.
    void publish_shutdown_notice() {}

    // Lock order: transfers_mu_ before dead_letters_mu_.
    mutable std::shared_mutex transfers_mu_;
    std::unordered_map<Uuid, Entry> transfers_;
    std::map<uint64_t, Uuid> finished_order_;  // oldest finished record first
    uint64_t next_finished_seq_ = 1;
    uint64_t dropped_completed_ = 0;
    uint64_t dropped_failed_ = 0;
    ProgressListener progress_listener_;  // guarded by transfers_mu_

    mutable std::shared_mutex dead_letters_mu_;
    std::unordered_map<Uuid, QueuedTransfer> dead_letters_;

    std::atomic<bool> shutdown_{false};
    const Clock* clock_;
};

}  // namespace vyn
