// A sleep that a stop request cuts short, for periodic ticks and back-off waits on std::jthread tasks.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vyn {

// Waits until `deadline` or a stop request, whichever comes first; false when a stop was requested.
bool sleep_until_or_stopped(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

// Runs `work` at `first` and then every `period` after it, on a fixed grid: work that runs past one or
// more ticks is followed at once by the ticks it missed. Ends when a stop is requested or `work`
// returns false.
void run_periodically(std::chrono::steady_clock::time_point first, std::chrono::milliseconds period,
                      std::stop_token stop, const std::function<bool()>& work);

}  // namespace vyn
