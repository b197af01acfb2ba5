// Periodic ticks on a clock for std::jthread tasks, cut short by a stop request.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/clock.hpp"

namespace vyn {

// Runs `work` at `first` and then every `period` after it, on a fixed grid: work that runs past one or
// more ticks is followed at once by the ticks it missed. Ends when a stop is requested or `work`
// returns false.
void run_periodically(const Clock& clock, Clock::time_point first, std::chrono::milliseconds period,
                      std::stop_token stop, const std::function<bool()>& work);

}  // namespace vyn
