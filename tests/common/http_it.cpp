// How much of a reply the HTTP client holds, against a server on 127.0.0.1 that streams a 1 GiB body it
// never holds itself.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace vyn
