#include "common/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace vyn {
namespace {

class RealClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    SysTime wall_now() const override { return SysTime{std::chrono::system_clock::now()}; }

    bool sleep_until(time_point deadline, std::stop_token stop) const override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate never turns true by itself: only the deadline or a stop ends the wait.
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

const Clock& real_clock() {
    static const RealClock clock;
    return clock;
}

}  // namespace vyn
