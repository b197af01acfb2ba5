// The HTTP client loads libcurl on first use: a request still reaches the network and reports why it failed;
// status lines carry our own reason phrases.
#include "common/http.hpp"

#include <gtest/gtest.h>

#include "common/curl_loader.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

TEST(HttpOnDemand, ClosedPortFailsWithAConnectionError) {
    const int port = test::closed_port();
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    request.timeout = std::chrono::seconds(5);
    auto sent = http::send(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_FALSE(sent.error().got_response);
    EXPECT_FALSE(sent.error().aborted);
    EXPECT_NE(sent.error().message.find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << sent.error().message;
    EXPECT_EQ(curl::load_error(), std::nullopt);
    EXPECT_NE(test::read_file("/proc/self/maps").find("libcurl.so.4"), std::string::npos);
}

TEST(HttpStatus, ReasonPhrases) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace vyn
