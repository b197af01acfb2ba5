// A throttle clock whose time moves only when a limiter sleeps (or the test advances it).
#pragma once

#include <chrono>
#include <vector>

#include "core/throttle.hpp"

namespace vyn::test {

class FakeThrottleClock : public ThrottleClock {
public:
    time_point now() const override { return now_; }
    bool sleep_until(time_point deadline, std::stop_token stop) const override {
        if (stop.stop_requested()) return false;
        sleeps_.push_back(deadline);
        if (deadline > now_) now_ = deadline;
        return true;
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }
    void set(time_point t) { now_ = t; }
    const std::vector<time_point>& sleeps() const { return sleeps_; }

private:
    mutable time_point now_{std::chrono::seconds(1000)};
    mutable std::vector<time_point> sleeps_;
};

}  // namespace vyn::test
