/*
 * Runs both limiters through the same window cases by way of two adapters with one consume
 * signature, then checks Throttle alone against real time. In the shared cases a FakeClock goes
 * into the limiter: the test moves it by hand, and clock.sleeps() lists the instants the limiter
 * slept until. The rules checked are that a window lasts one second from the request that opens
 * it, that a request which does not fit waits for its end, and that a stop request turns the wait
 * into a false result.
 */
#include "core/throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "support/fake_clock.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// Both limiters follow the same window rules; run every case against each.
struct SharedLimiter {
    Throttle t;
    // The limiter follows later changes of the clock, so the clock has to be declared first and
    // outlive it.
    SharedLimiter(std::uint64_t limit, const Clock& c) : t(limit, c) {}
    // A default stop_token has no source behind it and never asks for a stop.
    bool consume(std::uint64_t n, std::stop_token s = {}) { return t.consume(n, s); }
};
struct OwnedLimiter {
    BlockingThrottle t;
    OwnedLimiter(std::uint64_t limit, const Clock& c) : t(limit, c) {}
    bool consume(std::uint64_t n, std::stop_token s = {}) { return t.consume_blocking(n, s); }
};

// The fixture is empty because each case builds its own clock and limiter, so no window carries
// over between cases.
template <class L>
class ThrottleWindows : public ::testing::Test {};
using Limiters = ::testing::Types<SharedLimiter, OwnedLimiter>;
TYPED_TEST_SUITE(ThrottleWindows, Limiters);

TYPED_TEST(ThrottleWindows, AdmitsWholePiecesUpToTheLimitThenWaitsForTheWindowToEnd) {
    FakeClock clock;
    const auto start = clock.now();
    TypeParam limiter(1'000'000, clock);
    for (int i = 0; i < 122; ++i) ASSERT_TRUE(limiter.consume(8192));
    EXPECT_TRUE(clock.sleeps().empty()) << "122 pieces (999,424 bytes) fit one window";
    clock.advance(300ms);
    // 576 bytes are still free, but pieces are not split: the whole 8,192 wait.
    ASSERT_TRUE(limiter.consume(8192));
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(clock.sleeps()[0], start + 1s) << "the 123rd piece waits until the window has lasted a second";
}

TYPED_TEST(ThrottleWindows, RequestThatExactlyFillsTheWindowIsAdmitted) {
    FakeClock clock;
    TypeParam limiter(10'000, clock);
    ASSERT_TRUE(limiter.consume(4'000));
    ASSERT_TRUE(limiter.consume(6'000));
    EXPECT_TRUE(clock.sleeps().empty());
    ASSERT_TRUE(limiter.consume(1));
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TYPED_TEST(ThrottleWindows, NoLimitNeverSleeps) {
    FakeClock clock;
    TypeParam limiter(kNoBandwidthLimit, clock);
    // Each request is as large as the limit, so under the ordinary rules the second would already
    // have to wait.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.consume(kNoBandwidthLimit));
    EXPECT_TRUE(clock.sleeps().empty());
}

TYPED_TEST(ThrottleWindows, FirstRequestAfterAnIdlePeriodOpensAWindowAtItsOwnInstant) {
    FakeClock clock;
    TypeParam limiter(1'000, clock);
    ASSERT_TRUE(limiter.consume(1'000));
    clock.advance(2500ms);
    const auto reopened = clock.now();
    ASSERT_TRUE(limiter.consume(1'000));
    EXPECT_TRUE(clock.sleeps().empty());
    clock.advance(900ms);
    ASSERT_TRUE(limiter.consume(1));
    ASSERT_EQ(clock.sleeps().size(), 1u);
    // The window opened at 2.5 s and ends at 3.5 s; windows counted in whole seconds from the
    // start would end at 3 or 4 s.
    EXPECT_EQ(clock.sleeps()[0], reopened + 1s) << "not the old start plus whole seconds";
}

TYPED_TEST(ThrottleWindows, ClockReadingEarlierThanTheWindowStartCountsAsNoTimeElapsed) {
    FakeClock clock;
    const auto start = clock.now();
    TypeParam limiter(100, clock);
    ASSERT_TRUE(limiter.consume(100));
    // Elapsed time is now negative. Read as an unsigned number it would look huge and open a new
    // window at once.
    clock.set(start - 5s);
    ASSERT_TRUE(limiter.consume(50));
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(clock.sleeps()[0], start + 1s);
}

TYPED_TEST(ThrottleWindows, RequestLargerThanTheLimitIsAdmittedAloneInAFreshWindow) {
    FakeClock clock;
    const auto start = clock.now();
    TypeParam limiter(1'000, clock);

    // Into a window that already holds bytes: waits for that window to end, then goes alone.
    ASSERT_TRUE(limiter.consume(10));
    // This can never fit the limit, so without the rule for empty windows it would wait forever.
    ASSERT_TRUE(limiter.consume(5'000));
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(clock.sleeps()[0], start + 1s);

    // Nothing else shares its window.
    ASSERT_TRUE(limiter.consume(1));
    ASSERT_EQ(clock.sleeps().size(), 2u);
    // The large request used up one window only; its excess is not charged to later ones.
    EXPECT_EQ(clock.sleeps()[1], start + 2s);

    // Into an empty window after idling: at once.
    clock.advance(3s);
    ASSERT_TRUE(limiter.consume(5'000));
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

TYPED_TEST(ThrottleWindows, SteadyStreamStaysWithinTheLimitInEveryWindow) {
    FakeClock clock;
    const auto start = clock.now();
    const std::uint64_t limit = 1'000'000;
    TypeParam limiter(limit, clock);
    std::map<std::int64_t, std::uint64_t> per_second;
    const std::uint64_t total = 10 * limit;
    for (std::uint64_t sent = 0; sent < total; sent += 8192) {
        const std::uint64_t n = std::min<std::uint64_t>(8192, total - sent);
        ASSERT_TRUE(limiter.consume(n));
        // Booked after consume returns, because the call may have moved the clock into the next
        // second.
        per_second[std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()] += n;
    }
    for (const auto& [second, bytes] : per_second) EXPECT_LE(bytes, limit) << "second " << second;
    // Ten windows of 122 pieces carry 9,994,240 bytes; the last 5,760 go out when the eleventh
    // opens, at 10 s.
    EXPECT_EQ(clock.now() - start, 10s) << "ten full windows, the last one partly used";
}

TYPED_TEST(ThrottleWindows, StopWhileWaitingAdmitsNothing) {
    FakeClock clock;
    TypeParam limiter(100, clock);
    ASSERT_TRUE(limiter.consume(100));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(limiter.consume(1, stop.get_token()));
    EXPECT_TRUE(limiter.consume(100)) << "the refused request took nothing from the next window";
}

TEST(ThrottleOnRealClock, StopRequestEndsARealWaitEarly) {
    Throttle throttle(1'000);
    ASSERT_TRUE(throttle.consume(1'000));
    std::stop_source stop;
    const auto begin = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_FALSE(throttle.consume(1, stop.get_token()));
    // The full wait would take nearly a second, so 900 ms tells an early end from a normal one.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
}

TEST(ThrottleOnRealClock, WaitsForTheRealWindowToEnd) {
    Throttle throttle(1'000);
    // Read before the first request; read later, the measured time could fall just short of a
    // second.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(throttle.consume(1'000));
    ASSERT_TRUE(throttle.consume(1));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
}

}  // namespace
}  // namespace vyn
