// The checkpoint's validity check and the throttled byte-count updates of an attempt's record.
#include "jobs/attempt_progress.hpp"

namespace vyn {
namespace {

// Both overloads give nanoseconds as int64_t, so the due time can be kept and exchanged as one
// integer.
template <typename D>
int64_t ticks(D d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
int64_t ticks(Clock::time_point t) {
    return ticks(t.time_since_epoch());
}

}  // namespace

// stat follows symbolic links, so the identity is that of the target; anything but a regular file
// has none.
std::optional<SourceIdentity> identify(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SourceIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool Checkpoint::drop_if_changed(const std::string& path) {
    // An offset of 0 has nothing to resume, so the file is not looked at.
    if (offset == 0 || identify(path) == source) return false;
    offset = 0;
    return true;
}

void RecordProgress::report(uint64_t done) {
    latest_.store(done, std::memory_order_relaxed);
    const int64_t now = ticks(clock_.now());
    int64_t due = next_due_.load(std::memory_order_relaxed);
    if (now < due) return;
    // If two threads both find the write due, the first moves next_due_ on and the second's
    // exchange fails.
    if (!next_due_.compare_exchange_strong(due, now + ticks(kProgressInterval), std::memory_order_relaxed)) {
        return;  // another thread took this turn
    }
    // Reads latest_ again, as another thread may have stored a newer count than `done`.
    write(latest_.load(std::memory_order_relaxed));
}

void RecordProgress::write(uint64_t bytes) {
    (void)queue_.update_transfer(id_, [bytes](QueuedTransfer& t) -> Result<void, QueueError> {
        t.bytes_transferred = bytes;
        return ok();
    });
}

}  // namespace vyn
