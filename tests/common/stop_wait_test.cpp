// Periodic ticks on a fixed grid, and background tasks that are stopped and waited for.
#include "common/stop_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/background_task.hpp"
#include "support/fake_clock.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Work that overruns its period is followed at once by the ticks it missed, then the grid resumes;
// returning false ends the loop.
TEST(RunPeriodically, KeepsAFixedGridAndCatchesUp) {
    test::FakeClock clock;
    const auto first = clock.now() + 20ms;
    std::vector<Clock::time_point::duration> ticks;
    run_periodically(clock, first, 50ms, {}, [&] {
        ticks.push_back(clock.now() - first);
        if (ticks.size() == 1) clock.advance(130ms);  // past the ticks at 50 and 100 ms
        return ticks.size() < 5;
    });
    // The missed tick of 100 ms runs at once, at 130 ms.
    EXPECT_EQ(ticks, (std::vector<Clock::time_point::duration>{0ms, 130ms, 130ms, 150ms, 200ms}));
}

// A task is waited for with a limit; one that ignores its stop request is left behind, not joined.
TEST(BackgroundTask, StopsWaitsAndLetsGoOfAStuckBody) {
    BackgroundTask idle;
    EXPECT_FALSE(idle.started());
    EXPECT_TRUE(idle.wait_for(0ms));

    BackgroundTask ticking([](std::stop_token stop) {
        run_periodically(real_clock(), real_clock().now(), 1h, stop, [] { return true; });
    });
    EXPECT_FALSE(ticking.wait_for(30ms));
    ticking.request_stop();
    EXPECT_TRUE(ticking.wait_for(10s));

    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto start = Steady::now();
    {
        BackgroundTask stuck([release](std::stop_token) {
            while (!release->load()) std::this_thread::sleep_for(5ms);
        });
        EXPECT_FALSE(stuck.wait_for(20ms));
    }
    EXPECT_LT(Steady::now() - start, 5s);
    release->store(true);

    BackgroundTask throwing([](std::stop_token) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(throwing.wait_for(10s));
}

}  // namespace
}  // namespace vyn
