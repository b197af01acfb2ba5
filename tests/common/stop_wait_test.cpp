// The stop-aware sleep: runs to its deadline, or ends at once on a stop request.
#include "common/stop_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SleepUntilOrStopped, SleepsToTheDeadlineOrEndsOnStop) {
    std::stop_source never;
    auto start = Clock::now();
    EXPECT_TRUE(sleep_until_or_stopped(start + 50ms, never.get_token()));
    EXPECT_GE(Clock::now() - start, 50ms);

    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    start = Clock::now();
    EXPECT_FALSE(sleep_until_or_stopped(start + 1h, source.get_token()));
    EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace vyn
