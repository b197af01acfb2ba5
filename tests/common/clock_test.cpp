// The real clock's sleep: runs to its deadline, or ends at once on a stop request.
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(RealClock, SleepsToTheDeadlineOrEndsOnStop) {
    const Clock& clock = real_clock();
    std::stop_source never;
    auto start = Steady::now();
    EXPECT_TRUE(clock.sleep_until(start + 50ms, never.get_token()));
    EXPECT_GE(Steady::now() - start, 50ms);

    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    start = Steady::now();
    EXPECT_FALSE(clock.sleep_until(start + 1h, source.get_token()));
    EXPECT_LT(Steady::now() - start, 10s);
}

}  // namespace
}  // namespace vyn
