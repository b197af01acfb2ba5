// What an attempt keeps beside its transfer: the byte count carried into its queue record, and the
// checkpoint a retried upload resumes from, valid only while the source stays the same file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "core/protocols/protocol.hpp"
#include "core/queue.hpp"

namespace vyn {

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
std::optional<SourceIdentity> identify(const std::string& path);

// The offset a retried upload resumes from, and the source it was taken from.
struct Checkpoint {
    uint64_t offset = 0;
    std::optional<SourceIdentity> source;

    // A checkpoint holds only while the source is the file it was taken from: a new tail glued onto
    // an old head would corrupt the remote file. True when a checkpoint was dropped.
    bool drop_if_changed(const std::string& path);
};

// The shortest time between two byte-count updates of an attempt's record while its transfer runs.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Carries the handler's byte count into the attempt's record: at most once per interval while the transfer
// runs (handlers report every piece; taking the queue's lock that often would cost), and always once with
// the last count after it has returned. Callable from any thread.
class RecordProgress {
public:
    // `start`: the count before any byte moves (a resumed upload's offset, already on the server).
    RecordProgress(TransferQueue& queue, const Uuid& id, uint64_t start, const Clock& clock)
        : queue_(queue), id_(id), clock_(clock), latest_(start) {}

    ProgressCallback callback() {
        return [this](uint64_t done, uint64_t) { report(done); };
    }

    // Writes the last count reported; once the transfer has returned nothing reports any more.
    void flush() { write(latest_.load(std::memory_order_relaxed)); }

private:
    void report(uint64_t done);
    void write(uint64_t bytes);

    TransferQueue& queue_;
    const Uuid id_;
    const Clock& clock_;
    std::atomic<uint64_t> latest_;
    std::atomic<int64_t> next_due_{std::numeric_limits<int64_t>::min()};
};

}  // namespace vyn
