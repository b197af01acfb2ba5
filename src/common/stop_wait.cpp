#include "common/stop_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace vyn {

bool sleep_until_or_stopped(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never turns true by itself: only the deadline or a stop ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

void run_periodically(std::chrono::steady_clock::time_point first, std::chrono::milliseconds period,
                      std::stop_token stop, const std::function<bool()>& work) {
    auto tick = first;
    while (sleep_until_or_stopped(tick, stop)) {
        tick += period;
        if (!work()) return;
    }
}

}  // namespace vyn
