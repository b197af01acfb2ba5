// The one clock seam: monotonic time for periods and waits, wall time for schedules, and the one
// stop-aware sleep. Whatever waits takes a Clock (the real one by default), so tests can run its waits
// on a fake clock that moves at once instead of sleeping.
#pragma once

#include <chrono>
#include <stop_token>

#include "common/time.hpp"

namespace vyn {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual SysTime wall_now() const = 0;
    // Waits until `deadline` or a stop request, whichever comes first; false when a stop was requested.
    virtual bool sleep_until(time_point deadline, std::stop_token stop) const = 0;

    // The same wait for a span from now.
    bool sleep_for(std::chrono::milliseconds span, std::stop_token stop) const {
        return sleep_until(now() + span, stop);
    }
};

// The process's steady and system clocks; a sleep on it is cut short by a stop request.
const Clock& real_clock();

}  // namespace vyn
