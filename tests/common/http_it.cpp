// How much of a reply the HTTP client holds, against a server on 127.0.0.1 that streams a 1 GiB body it
// never holds itself, and how a stop request ends a send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>

#include "common/http.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_dashboard.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kGiB = size_t{1} << 30;

// A body that is read stops once it passes 32 MiB: the reply counts as answered (its status is there),
// refused with the limit's text, no more than the limit held, and the server's sending cut off soon
// after. A body nobody reads is taken whole and none of it is held.
TEST(HttpReplyBody, ReadBodyStopsPastTheLimitAndUnreadBodyIsNotHeld) {
    test::StandInDashboard server;
    server.reply_with([](const test::RecordedRequest&) {
        test::StandInReply reply;
        reply.generated_bytes = kGiB;
        return reply;
    });
    http::Request request;
    request.method = "POST";
    request.url = server.url() + "/api/agents/heartbeat";
    request.body = "{}";
    request.timeout = 120s;

    request.reply_body = http::BodyPolicy::read();
    auto read = http::send(request);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body_error, "reply larger than 32 MiB");
    EXPECT_LE(read->body.capacity(), http::kMaxReadBody);
    EXPECT_GT(read->body.size(), http::kMaxReadBody - kMiB);
    ASSERT_TRUE(test::eventually([&] { return server.generated_bodies_ended() == 1; }, 60s));
    // What the loopback socket buffers took in beside the 32 MiB read.
    const size_t sent_for_read = server.generated_bytes_sent();
    EXPECT_LT(sent_for_read, http::kMaxReadBody + 32 * kMiB);

    request.reply_body = http::BodyPolicy::discard();
    auto unread = http::send(request);
    ASSERT_TRUE(unread.ok()) << unread.error().message;
    EXPECT_EQ(unread->status, 200);
    EXPECT_EQ(unread->body_error, std::nullopt);
    // Sizes only: a failure must not print a body that can be 1 GiB.
    EXPECT_EQ(unread->body.size(), 0u);
    EXPECT_LT(unread->body.capacity(), 64u);
    ASSERT_TRUE(test::eventually([&] { return server.generated_bodies_ended() == 2; }, 60s));
    EXPECT_EQ(server.generated_bytes_sent() - sent_for_read, kGiB);
}

// A stop request that comes while the server is silent aborts a send at once. With a grace the send goes on
// for that long after the stop: a reply within it is taken whole, a status whose body stalls is kept with
// the reason, and a server silent past it is left when the grace ends. The stop comes well into the silence,
// long after libcurl's first timers, so only waking the wait for it keeps these bounds.
TEST(HttpStop, StopAbortsAtOnceOrEndsTheSendWhenItsGraceEnds) {
    using Break = test::StandInReply::Break;
    constexpr auto kSilence = 600ms;  // from the request's arrival to the stop
    const std::string given_up = "stopped waiting 300 milliseconds after the stop request";
    struct Case {
        std::string name;
        std::optional<std::chrono::milliseconds> grace;
        std::chrono::milliseconds reply_after;  // after the stop
        Break body_break;
        long status;                            // 0: no reply
        std::optional<std::string> failure;     // the error's text, or the reply's body_error
        std::chrono::milliseconds least, most;  // the send's end after the stop
    };
    const std::vector<Case> cases = {
        {"no grace", std::nullopt, 5s, Break::None, 0, "request aborted", 0ms, 200ms},
        {"answered within the grace", 1000ms, 200ms, Break::None, 200, std::nullopt, 200ms, 800ms},
        {"silent past the grace", 300ms, 5s, Break::None, 0, given_up, 300ms, 500ms},
        {"body stalled past the grace", 300ms, 0ms, Break::Stall, 200, given_up, 300ms, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        std::promise<void> done;
        const std::shared_future<void> finished = done.get_future().share();
        std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
        test::StandInDashboard server;
        server.reply_with([&, finished](const test::RecordedRequest&) {
            finished.wait_for(kSilence);
            stopped_at = std::chrono::steady_clock::now();
            stop.request_stop();
            finished.wait_for(c.reply_after);
            test::StandInReply reply = test::StandInReply::with(200, R"({"ok":true})");
            reply.body_break = c.body_break;
            reply.sent_bytes = 2;
            return reply;
        });
        http::Request request;
        request.method = "POST";
        request.url = server.url() + "/api/jobs/j/runs";
        request.timeout = 10s;
        request.stop = stop.get_token();
        request.after_stop = c.grace;

        auto sent = http::send(request);
        const auto took = std::chrono::steady_clock::now() - stopped_at.load();
        done.set_value();
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        if (c.status == 0) {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().message, c.failure);
            EXPECT_TRUE(sent.error().aborted);
            EXPECT_FALSE(sent.error().got_response);
            continue;
        }
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        EXPECT_EQ(sent->status, c.status);
        EXPECT_EQ(sent->body_error, c.failure);
        if (!c.failure) {
            EXPECT_EQ(sent->body, R"({"ok":true})");
        }
    }
}

}  // namespace
}  // namespace vyn
