// A clock whose time moves only when the test moves it: a sleep blocks (really) until the test has moved
// the time to its deadline or its stop is requested. Unlike FakeClock, whose sleeps jump at once, it lets
// periodic loops run on their own threads without spinning. Safe to share between threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/clock.hpp"

namespace vyn::test {

class ManualClock final : public Clock {
public:
    time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    SysTime wall_now() const override {
        std::lock_guard lock(mu_);
        return kWallStart + (now_ - kStart);
    }
    bool sleep_until(time_point deadline, std::stop_token stop) const override {
        std::unique_lock lock(mu_);
        sleeping_.push_back(deadline);
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), deadline));
        changed_.notify_all();
        return reached;
    }

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
        changed_.notify_all();
    }

    // Waits (really, up to `limit`) until exactly `deadlines` are being slept towards, in any order; false
    // when they are not by then. A test's cue that every loop has come back to its wait.
    bool await_sleepers(std::vector<time_point> deadlines,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::sort(deadlines.begin(), deadlines.end());
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] {
            auto now_sleeping = sleeping_;
            std::sort(now_sleeping.begin(), now_sleeping.end());
            return now_sleeping == deadlines;
        });
    }
    // The deadlines being slept towards now.
    std::vector<time_point> sleepers() const {
        std::lock_guard lock(mu_);
        return sleeping_;
    }

private:
    static constexpr time_point kStart{std::chrono::seconds(1000)};
    static constexpr SysTime kWallStart{std::chrono::seconds(1'800'000'000)};  // 2027-01-15T08:00:00Z

    mutable std::mutex mu_;
    mutable std::condition_variable_any changed_;
    time_point now_{kStart};
    mutable std::vector<time_point> sleeping_;
};

}  // namespace vyn::test
