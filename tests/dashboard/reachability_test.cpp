// The dashboard health check against a local HTTP server.
#include "dashboard/reachability.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/silent_listener.hpp"

namespace vyn::dashboard {
namespace {

// The tests start a real HTTP server on the loopback address in its own thread and point the
// health check at it, then at a closed port and at a listener that never answers. The route
// handlers hold references to the test's locals, so the test changes what a route answers by
// assigning `status` before the next check. Refused, timed out and wrongly redirected connections
// share one message prefix, while an unwelcome HTTP status has its own.
class HealthServer {
public:
    HealthServer() {
        // Binding comes before the thread starts, so the port is known and url() is complete when
        // the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 500 rounds of 2 ms, about one second, and then goes on without reporting a
        // failure.
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~HealthServer() {
        // Stopping makes listen_after_bind() return, which the join needs in order to end.
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

using test::SilentListener;

TEST(Reachability, StatusesAndRedirects) {
    HealthServer s;
    std::string seen_path;
    int status = 200;
    s.server().Get("/api/health", [&](const httplib::Request& req, httplib::Response& res) {
        seen_path = req.path;
        res.status = status;
    });
    s.server().Get("/moved/api/health", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(s.url() + "/api/health", 302);
    });
    s.server().Get("/ftp/api/health", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1/x", 302);
    });

    struct Case {
        int status;
        std::string error;  // empty: reachable
    };
    // The text after the code is its standard reason phrase; 599 has none and gets a placeholder.
    for (const auto& c : std::vector<Case>{{200, ""},
                                           {204, ""},
                                           {302, ""},  // a redirect without a location is not followed
                                           {404, "Dashboard returned unexpected status: 404 Not Found"},
                                           {500, "Dashboard returned unexpected status: 500 Internal Server Error"},
                                           {599, "Dashboard returned unexpected status: 599 <unknown status code>"}}) {
        status = c.status;
        // The base address ends in two slashes, yet the route is only hit, and seen_path only
        // right, if the check removes both.
        auto r = check_dashboard_reachable(s.url() + "//");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.status << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.status;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(seen_path, "/api/health");

    // The loop leaves 599 behind, and the redirect from /moved ends at the same handler, so the
    // status has to be good again.
    status = 200;
    EXPECT_TRUE(check_dashboard_reachable(s.url() + "/moved").ok());
    auto ftp = check_dashboard_reachable(s.url() + "/ftp");
    ASSERT_FALSE(ftp.ok());
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(ftp.error().rfind("Failed to connect to dashboard: ", 0), 0u) << ftp.error();
    auto scheme = check_dashboard_reachable("file:///etc/passwd");
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error().rfind("Failed to connect to dashboard: ", 0), 0u);

    // The status decides; a body that then breaks off is not read.
    s.server().Get("/cut/api/health", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // Announces 100 bytes and gives up before the first, so the client gets the headers and
        // then a broken body.
        res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    EXPECT_TRUE(check_dashboard_reachable(s.url() + "/cut").ok());
    status = 503;
    EXPECT_EQ(check_dashboard_reachable(s.url() + "/cut").error(),
              "Dashboard returned unexpected status: 503 Service Unavailable");
}

TEST(Reachability, ClosedPortAndSilentServerFail) {
    int port;
    {
        // The listener lends its port number and is gone at the end of the block, leaving a port
        // where a connection should be refused.
        SilentListener probe;
        port = probe.port;
    }
    auto refused = check_dashboard_reachable("http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Failed to connect to dashboard: ", 0), 0u);

    SilentListener silent;
    auto start = std::chrono::steady_clock::now();
    auto r =
        check_dashboard_reachable("http://127.0.0.1:" + std::to_string(silent.port), std::chrono::milliseconds(200));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to connect to dashboard: ", 0), 0u);
    // The lower bound, a little under the 200 ms limit, shows that the check waited; the upper one
    // shows that the limit passed in was used.
    EXPECT_GE(took, std::chrono::milliseconds(180));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vyn::dashboard
