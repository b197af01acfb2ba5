// Heartbeats against a stand-in dashboard on 127.0.0.1: the request of one beat, the statuses that
// fail it, the host name read per beat, and the periodic task's schedule and stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/heartbeat.hpp"
#include "agent/log_target.hpp"
#include "agent/registration.hpp"
#include "support/log_capture.hpp"
#include "support/silent_listener.hpp"
#include "support/stand_in_dashboard.hpp"

namespace vyn::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordedRequest;
using test::StandInDashboard;
using test::StandInReply;

constexpr const char* kAgentKey = "vynak_agent-key";

std::string beat(const std::string& url, std::chrono::milliseconds limit = 10s) {
    dashboard::AgentHttpClient client;
    client.request_limit = limit;
    auto r = send_heartbeat(client, url, kAgentKey, "agent-1", "1.2.3", "online");
    return r ? std::string("ok") : r.error();
}

// Arrival times of the requests, and a reply script that can be changed per request number.
struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> at;
    size_t count() {
        std::lock_guard lock(mu);
        return at.size();
    }
    // Waits, bounded, until `n` requests have arrived.
    bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
            if (count() >= n) return true;
        }
        return false;
    }
    void serve(StandInDashboard& dash, std::function<StandInReply(size_t n)> reply) {
        dash.reply_with([this, reply](const RecordedRequest&) {
            size_t n;
            {
                std::lock_guard lock(mu);
                at.push_back(Clock::now());
                n = at.size();
            }
            return reply(n);
        });
    }
};

HeartbeatContext context_for(const std::string& url, std::chrono::milliseconds period,
                             std::chrono::milliseconds limit = 10s) {
    auto http = std::make_shared<dashboard::AgentHttpClient>();
    http->request_limit = limit;
    return HeartbeatContext{url, kAgentKey, "agent-1", "1.2.3", http, period};
}

TEST(HeartbeatIt, OneBeatIsOnePostUnderTheAgentKey) {
    StandInDashboard dash;
    test::LogCapture logs("debug");

    EXPECT_EQ(beat(dash.url() + "/"), "ok");

    const auto requests = dash.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "//api/agents/heartbeat");
    EXPECT_EQ(requests[0].body, R"({"agentId":"agent-1","hostname":")" + dashboard::host_name() +
                                    R"(","status":"online","version":"1.2.3"})");
    EXPECT_EQ(requests[0].header("X-API-Key"), kAgentKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(logs.messages(kAgentTarget), std::vector<std::string>{"Heartbeat sent: status=online"});
}

TEST(HeartbeatIt, StatusDecidesTheOutcome) {
    struct Case {
        int status;
        std::string expected;
    };
    const std::vector<Case> cases{
        {200, "ok"},
        {204, "ok"},
        {299, "ok"},
        {300, "Heartbeat failed: 300 Multiple Choices"},
        {404, "Heartbeat failed: 404 Not Found"},
        {500, "Heartbeat failed: 500 Internal Server Error"},
        {503, "Heartbeat failed: 503 Service Unavailable"},
        {599, "Heartbeat failed: 599 <unknown status code>"},
    };
    StandInDashboard dash;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        dash.reply(c.status, "not read");
        test::LogCapture logs("debug");
        EXPECT_EQ(beat(dash.url()), c.expected);
        EXPECT_EQ(logs.messages(kAgentTarget).size(), c.expected == "ok" ? 1u : 0u);
    }
    EXPECT_EQ(dash.requests().size(), cases.size()) << "a beat is never resent";

    // The status line counts, not the body: a body that stalls after a 2xx leaves the beat a success.
    StandInReply stalled = StandInReply::with(200, "{\"success\":true}");
    stalled.body_break = StandInReply::Break::Stall;
    dash.reply_with([stalled](const RecordedRequest&) { return stalled; });
    EXPECT_EQ(beat(dash.url(), 500ms), "ok");
}

TEST(HeartbeatIt, InterimStatusAloneIsAFailure) {
    // A 1xx is interim: the final status it announces never comes, so the limit ends the beat.
    StandInDashboard dash;
    dash.reply(199, "");
    const std::string got = beat(dash.url(), 1s);
    EXPECT_TRUE(got.starts_with("Heartbeat request failed: ")) << got;
    EXPECT_NE(got.find("timed out"), std::string::npos) << got;
}

TEST(HeartbeatIt, NoResponseIsARequestFailure) {
    test::SilentListener silent;
    const std::string lead = "Heartbeat request failed: ";
    const std::string refused = beat("http://127.0.0.1:" + std::to_string(test::closed_port()));
    EXPECT_TRUE(refused.starts_with(lead) && refused.size() > lead.size()) << refused;

    const auto start = Clock::now();
    const std::string silent_beat = beat("http://127.0.0.1:" + std::to_string(silent.port), 400ms);
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_TRUE(silent_beat.starts_with(lead)) << silent_beat;
    EXPECT_NE(silent_beat.find("timed out"), std::string::npos) << silent_beat;
}

TEST(HeartbeatIt, HostNameIsReadForEveryBeat) {
    StandInDashboard dash;
    struct Case {
        std::string set;
        std::string sent;
    };
    const std::vector<Case> cases{
        {"first-host", "first-host"},
        {"renamed", "renamed"},
        {"bad\xff"
         "name",
         "bad\xEF\xBF\xBDname"},
        {std::string(64, 'h'), std::string(64, 'h')},
    };
    std::vector<std::string> sent;
    std::string failure;
    // A UTS namespace of this one thread: the host's own name and the other threads keep theirs.
    std::thread worker([&] {
        if (unshare(CLONE_NEWUTS) != 0) {
            failure = errno == EPERM ? "skip" : "unshare failed";
            return;
        }
        for (const auto& c : cases) {
            if (sethostname(c.set.data(), c.set.size()) != 0) {
                failure = "sethostname failed";
                return;
            }
            if (beat(dash.url()) != "ok") failure = "beat failed";
        }
    });
    worker.join();
    if (failure == "skip") GTEST_SKIP() << "needs CAP_SYS_ADMIN for a UTS namespace";
    ASSERT_EQ(failure, "");
    const auto requests = dash.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(nlohmann::json::parse(requests[i].body).at("hostname"), cases[i].sent) << i;
    }
}

TEST(HeartbeatIt, LoopBeatsOnAFixedGridFromOnePeriodAfterTheStart) {
    constexpr auto kPeriod = 300ms;
    StandInDashboard dash;
    Arrivals arrivals;
    // The second beat fails; the ones after it still go out on time.
    // Each beat takes 200 ms; the second fails. Neither moves the beats after it.
    arrivals.serve(dash, [](size_t n) {
        std::this_thread::sleep_for(200ms);
        return StandInReply::with(n == 2 ? 500 : 200, "{}");
    });
    test::LogCapture logs("debug");

    const auto start = Clock::now();
    std::jthread task(
        [ctx = context_for(dash.url(), kPeriod)](std::stop_token stop) { run_heartbeat_loop(ctx, stop); });
    std::this_thread::sleep_for(kPeriod / 2);
    EXPECT_EQ(arrivals.count(), 0u) << "nothing is sent at start-up";
    // The fourth arrival means the third beat is over and logged.
    ASSERT_TRUE(arrivals.wait_for(4));
    task.request_stop();
    task.join();

    std::lock_guard lock(arrivals.mu);
    for (size_t k = 0; k < 4; ++k) EXPECT_GE(arrivals.at[k], start + kPeriod * (k + 1)) << k;
    // On the grid the fourth beat is due 900 ms after the first; counted from the end of each beat it
    // would come 1,500 ms after it at the earliest.
    EXPECT_LT(arrivals.at[3] - arrivals.at[0], 1350ms) << "ticks drift from the grid";
    auto messages = logs.messages(kAgentTarget);
    messages.resize(3);
    EXPECT_EQ(messages, (std::vector<std::string>{"Heartbeat sent: status=online",
                                                  "Heartbeat failed: Heartbeat failed: 500 Internal Server Error",
                                                  "Heartbeat sent: status=online"}));
}

TEST(HeartbeatIt, MissedTicksFollowAtOnce) {
    constexpr auto kPeriod = 500ms;
    StandInDashboard dash;
    Arrivals arrivals;
    // The first beat's body stalls until the 1.6 s limit ends it, so the ticks at 1,000, 1,500 and
    // 2,000 ms pass while it runs.
    arrivals.serve(dash, [](size_t n) {
        StandInReply reply = StandInReply::with(200, "{\"success\":true}");
        if (n == 1) reply.body_break = StandInReply::Break::Stall;
        return reply;
    });

    std::jthread task(
        [ctx = context_for(dash.url(), kPeriod, 1600ms)](std::stop_token stop) { run_heartbeat_loop(ctx, stop); });
    ASSERT_TRUE(arrivals.wait_for(4));
    task.request_stop();
    task.join();

    std::lock_guard lock(arrivals.mu);
    EXPECT_GE(arrivals.at[1] - arrivals.at[0], 1500ms) << "the next beat waited for the stalled one";
    // Spaced a period apart they would take 1,000 ms.
    EXPECT_LT(arrivals.at[3] - arrivals.at[1], 700ms) << "the missed ticks came one after another";
}

TEST(HeartbeatIt, StopAbortsTheBeatInFlight) {
    StandInDashboard dash;
    Arrivals arrivals;
    arrivals.serve(dash, [](size_t) {
        StandInReply reply = StandInReply::with(200, "{\"success\":true}");
        reply.body_break = StandInReply::Break::Stall;
        return reply;
    });
    test::LogCapture logs("debug");

    std::jthread task([ctx = context_for(dash.url(), 100ms)](std::stop_token stop) { run_heartbeat_loop(ctx, stop); });
    ASSERT_TRUE(arrivals.wait_for(1));
    const auto stop_at = Clock::now();
    task.request_stop();
    task.join();

    EXPECT_LT(Clock::now() - stop_at, 2500ms) << "the 10 s request limit is not waited out";
    EXPECT_EQ(arrivals.count(), 1u);
    EXPECT_TRUE(logs.messages(kAgentTarget).empty()) << "an aborted beat is dropped without a line";
}

}  // namespace
}  // namespace vyn::agent
