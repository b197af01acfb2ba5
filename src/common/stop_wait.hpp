// A sleep that a stop request cuts short, for periodic ticks and back-off waits on std::jthread tasks.
#pragma once

#include <chrono>
#include <stop_token>

namespace vyn {

// Waits until `deadline` or a stop request, whichever comes first; false when a stop was requested.
bool sleep_until_or_stopped(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace vyn
