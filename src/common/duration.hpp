// Unsigned counts of milliseconds or seconds turned into std::chrono durations without overflow.
#pragma once

#include <chrono>
#include <cstdint>

namespace vyn {

// Longer than any wait the agent will ever see, and small enough that a steady_clock time point plus it
// (in nanoseconds) cannot overflow: larger counts are held at this value.
inline constexpr std::chrono::milliseconds kLongestWait{uint64_t{100} * 365 * 24 * 3600 * 1000};

constexpr std::chrono::milliseconds millis_clamped(uint64_t ms) {
    return ms >= static_cast<uint64_t>(kLongestWait.count()) ? kLongestWait
                                                             : std::chrono::milliseconds(static_cast<int64_t>(ms));
}

constexpr std::chrono::milliseconds seconds_clamped(uint64_t secs) {
    constexpr uint64_t max_secs = static_cast<uint64_t>(kLongestWait.count()) / 1000;
    return secs >= max_secs ? kLongestWait : std::chrono::milliseconds(static_cast<int64_t>(secs) * 1000);
}

}  // namespace vyn
