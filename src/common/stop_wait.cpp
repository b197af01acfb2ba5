/*
 * Repeats work on a clock, deriving each tick from the previous one so slow work never shifts the
 * grid.
 */
#include "common/stop_wait.hpp"

namespace vyn {

void run_periodically(const Clock& clock, Clock::time_point first, std::chrono::milliseconds period,
                      std::stop_token stop, const std::function<bool()>& work) {
    auto tick = first;
    while (clock.sleep_until(tick, stop)) {
        tick += period;
        if (!work()) return;
    }
}

}  // namespace vyn
