// Periodic ticks on a clock for std::jthread tasks, cut short by a stop request.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/clock.hpp"

namespace vyn {

// The real clock's stop-aware sleep, for callers without a clock seam of their own.
inline bool sleep_until_or_stopped(Clock::time_point deadline, std::stop_token stop) {
    return real_clock().sleep_until(deadline, stop);
}

// Runs `work` at `first` and then every `period` after it, on a fixed grid: work that runs past one or
// more ticks is followed at once by the ticks it missed. Ends when a stop is requested or `work`
// returns false.
void run_periodically(const Clock& clock, Clock::time_point first, std::chrono::milliseconds period,
                      std::stop_token stop, const std::function<bool()>& work);

}  // namespace vyn
