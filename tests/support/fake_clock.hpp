// A clock whose time moves only when something sleeps on it (at once, to the deadline) or the test
// moves it; its wall time moves with it. Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace vyn::test {

class FakeClock final : public Clock {
public:
    time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    SysTime wall_now() const override {
        std::lock_guard lock(mu_);
        return wall_ + (now_ - kStart);
    }
    // Runs the test's hook first (it may request the stop); a stopped sleep leaves time where it was.
    bool sleep_until(time_point deadline, std::stop_token stop) const override {
        if (on_sleep_) on_sleep_();
        std::lock_guard lock(mu_);
        if (stop.stop_requested()) return false;
        sleeps_.push_back(deadline);
        waits_.push_back(deadline > now_ ? deadline - now_ : time_point::duration::zero());
        if (deadline > now_) now_ = deadline;
        return true;
    }

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    void set(time_point t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }
    // The wall time the clock reads now.
    void set_wall(SysTime t) {
        std::lock_guard lock(mu_);
        wall_ = t - (now_ - kStart);
    }
    // Runs at the start of every sleep, on the sleeping thread; set it before the clock is shared.
    void on_sleep(std::function<void()> hook) { on_sleep_ = std::move(hook); }

    // The deadline of each sleep that was not stopped, and how long each one lasted.
    std::vector<time_point> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    std::vector<time_point::duration> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }

private:
    static constexpr time_point kStart{std::chrono::seconds(1000)};

    mutable std::mutex mu_;
    mutable time_point now_{kStart};
    SysTime wall_{std::chrono::seconds(1'800'000'000)};  // 2027-01-15T08:00:00Z
    mutable std::vector<time_point> sleeps_;
    mutable std::vector<time_point::duration> waits_;
    std::function<void()> on_sleep_;
};

}  // namespace vyn::test
