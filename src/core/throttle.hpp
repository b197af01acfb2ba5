// Bandwidth limiters: byte counts in one-second windows, a request admitted only whole.
// `Throttle` is shared by reference between the executor and the handler it passes it to;
// `BlockingThrottle` belongs to one blocking transfer. Both wait on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/clock.hpp"

namespace vyn {

// The limit that means "no limit".
inline constexpr std::uint64_t kNoBandwidthLimit = std::numeric_limits<std::uint64_t>::max();

// One window's bookkeeping, shared by both limiters.
class ThrottleWindow {
public:
    using time_point = Clock::time_point;
    ThrottleWindow(std::uint64_t limit, time_point now) : limit_(limit), start_(now) {}

    // Admits `bytes` at `now` and returns nothing, or returns the instant to wait for before asking again.
    std::optional<time_point> try_admit(std::uint64_t bytes, time_point now);

    std::uint64_t limit() const { return limit_; }
    std::uint64_t used() const { return used_; }
    time_point window_start() const { return start_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    time_point start_;
};

// The limiter the executor builds per attempt; may be reached from several threads.
class Throttle {
public:
    // `clock` must outlive the throttle.
    explicit Throttle(std::uint64_t limit, const Clock& clock = real_clock());
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    std::uint64_t limit() const { return limit_; }

    // Waits until `bytes` have been admitted. Returns false only when `stop` was requested while waiting,
    // in which case nothing was admitted.
    bool consume(std::uint64_t bytes, std::stop_token stop = {});

private:
    const std::uint64_t limit_;
    const Clock* clock_;
    std::mutex mu_;
    ThrottleWindow window_;
};

// The limiter of one blocking transfer; not shared, no lock.
class BlockingThrottle {
public:
    explicit BlockingThrottle(std::uint64_t limit, const Clock& clock = real_clock());

    std::uint64_t limit() const { return window_.limit(); }
    // The clock it waits on, for callers that pace themselves beside it.
    const Clock& clock() const { return *clock_; }

    // Blocks until `bytes` have been admitted. Returns false only when `stop` was requested while waiting.
    bool consume_blocking(std::uint64_t bytes, std::stop_token stop = {});

private:
    const Clock* clock_;
    ThrottleWindow window_;
};

}  // namespace vyn
