// One-second windows: a request that does not fit waits until the window has lasted a second.
#include "core/throttle.hpp"

namespace vyn {

namespace {

constexpr std::chrono::seconds kWindow{1};

}  // namespace

std::optional<ThrottleWindow::time_point> ThrottleWindow::try_admit(std::uint64_t bytes, time_point now) {
    // A clock that reads earlier than the window start counts as no time elapsed.
    const bool ended = now > start_ && now - start_ >= kWindow;
    if (ended) {
        start_ = now;
        used_ = 0;
    }
    if (bytes > limit_) {
        // Larger than a whole window: it can never fit, so it gets a fresh window to itself
        // instead of waiting for ever.
        if (used_ != 0) return start_ + kWindow;
        start_ = now;
        used_ = bytes;
        return std::nullopt;
    }
    if (used_ > limit_ || bytes > limit_ - used_) return start_ + kWindow;
    used_ += bytes;
    return std::nullopt;
}

Throttle::Throttle(std::uint64_t limit, const Clock& clock)
    : limit_(limit), clock_(&clock), window_(limit, clock.now()) {}

bool Throttle::consume(std::uint64_t bytes, std::stop_token stop) {
    if (limit_ == kNoBandwidthLimit) return true;
    for (;;) {
        std::optional<ThrottleWindow::time_point> deadline;
        {
            std::lock_guard lock(mu_);
            deadline = window_.try_admit(bytes, clock_->now());
        }
        if (!deadline) return true;
        // Sleep without the lock so others may read the window meanwhile.
        if (!clock_->sleep_until(*deadline, stop)) return false;
    }
}

BlockingThrottle::BlockingThrottle(std::uint64_t limit, const Clock& clock)
    : clock_(&clock), window_(limit, clock.now()) {}

bool BlockingThrottle::consume_blocking(std::uint64_t bytes, std::stop_token stop) {
    if (window_.limit() == kNoBandwidthLimit) return true;
    for (;;) {
        const auto now = clock_->now();
        const auto deadline = window_.try_admit(bytes, now);
        if (!deadline) return true;
        if (*deadline > now && !clock_->sleep_until(*deadline, stop)) return false;
        if (stop.stop_requested()) return false;
    }
}

}  // namespace vyn
