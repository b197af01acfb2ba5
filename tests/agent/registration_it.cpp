// Registration against a stand-in dashboard on 127.0.0.1: the request sent, how the reply is read,
// and the message of every way it can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/log_target.hpp"
#include "agent/registration.hpp"
#include "support/log_capture.hpp"
#include "support/silent_listener.hpp"
#include "support/stand_in_dashboard.hpp"

namespace vyn::agent {
namespace {

using test::StandInDashboard;
using test::StandInReply;

// This key travels in the body as customerIdentifier, not in the X-API-Key header: an agent has no
// key of its own until the reply brings one.
constexpr const char* kCustomerKey = "vyn_customer-key";

// Each call uses a fresh client, so no connection or setting carries over from one case to the
// next.
Result<AgentIdentity, std::string> register_with(const std::string& url,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    dashboard::AgentHttpClient client;
    client.request_limit = limit;
    return register_agent(client, url, kCustomerKey, "1.2.3");
}

// Success and failure are flattened into one text, so a table can hold both kinds of result in a
// single column.
std::string outcome(const Result<AgentIdentity, std::string>& r) {
    return r ? "id=" + r.value().agent_id + " key=" + r.value().agent_key : r.error();
}

TEST(RegistrationIt, SendsOneKeylessJsonPostToTheUrlAsGiven) {
    StandInDashboard dash;
    dash.reply(200, R"({"data":{"agent":{"id":"A1"},"apiKey":"K1"}})");
    test::LogCapture logs("info");

    // The path is appended to the URL without tidying it: a base ending in "/" plus
    // "/api/agents/register" gives the double slash expected below.
    auto r = register_with(dash.url() + "/");

    EXPECT_EQ(outcome(r), "id=A1 key=K1");
    const auto requests = dash.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "//api/agents/register");
    // The body is compared as text, so the order of the keys and the absence of spaces count as
    // well.
    EXPECT_EQ(requests[0].body, R"({"customerIdentifier":"vyn_customer-key","hostname":")" + dashboard::host_name() +
                                    R"(","os":"linux","version":"1.2.3"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // nullopt means that the header is missing, not that it is empty.
    EXPECT_EQ(requests[0].header("X-API-Key"), std::nullopt);
    EXPECT_EQ(logs.messages(kAgentTarget),
              std::vector<std::string>{"Registering agent at " + dash.url() + "//api/agents/register"});
}

TEST(RegistrationIt, ReadsTheIdentityFromTheReply) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string expected;
    };
    // The id is taken from data.agent.id, then from agentId and last from agent_id at the top
    // level; a value that is not a string is passed over, so 7 gives way to "B". The key comes
    // from data.apiKey alone. The id is looked up first, which is why a reply lacking both
    // complains about agent_id. A key of spaces only, the wide U+3000 included, is refused, yet "
    // k " is kept with its spaces.
    const std::vector<Case> cases{
        {"nested id", 200, R"({"data":{"agent":{"id":"A"},"apiKey":"K"}})", "id=A key=K"},
        {"201 like 200", 201, R"({"data":{"agent":{"id":"A"},"apiKey":"K"}})", "id=A key=K"},
        {"texts kept exactly", 200, R"({"data":{"agent":{"id":" a\u00e9 "},"apiKey":" k "}})", "id= aé  key= k "},
        {"success false ignored", 200, R"({"success":false,"data":{"agent":{"id":"A"},"apiKey":"K"}})", "id=A key=K"},
        {"number id gives way to agentId", 200, R"({"agentId":"B","data":{"agent":{"id":7},"apiKey":"K"}})",
         "id=B key=K"},
        {"agentId before agent_id", 200, R"({"agent_id":"C","agentId":"B","data":{"apiKey":"K"}})", "id=B key=K"},
        {"agent_id last", 200, R"({"agent_id":"C","data":{"apiKey":"K"}})", "id=C key=K"},
        {"agent not an object", 200, R"({"agent_id":"C","data":{"agent":"A","apiKey":"K"}})", "id=C key=K"},
        {"data not an object", 200, R"({"data":["A","K"]})", "No agent_id in registration response"},
        {"reply not an object", 200, R"(["A","K"])", "No agent_id in registration response"},
        {"neither id nor key", 200, R"({"data":{}})", "No agent_id in registration response"},
        {"no apiKey", 200, R"({"data":{"agent":{"id":"A"}}})", "No apiKey in registration response"},
        {"apiKey only at top", 200, R"({"apiKey":"K","data":{"agent":{"id":"A"}}})",
         "No apiKey in registration response"},
        {"apiKey a number", 200, R"({"data":{"agent":{"id":"A"},"apiKey":5}})", "No apiKey in registration response"},
        {"apiKey empty", 200, R"({"data":{"agent":{"id":"A"},"apiKey":""}})", "No apiKey in registration response"},
        {"apiKey blank", 200, R"({"data":{"agent":{"id":"A"},"apiKey":" \t\u3000"}})",
         "No apiKey in registration response"},
        {"500 with body", 500, "database down", "Registration failed: 500 Internal Server Error - database down"},
        {"404 without body", 404, "", "Registration failed: 404 Not Found - "},
        {"unknown status", 599, "x", "Registration failed: 599 <unknown status code> - x"},
        {"redirect not followed", 300, "elsewhere", "Registration failed: 300 Multiple Choices - elsewhere"},
        {"empty body", 200, "", "Failed to parse registration response: "},
        {"trailing text", 200, R"({"data":{}} x)", "Failed to parse registration response: "},
    };
    StandInDashboard dash;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dash.reply(c.status, c.body);
        const std::string got = outcome(register_with(dash.url()));
        // An expectation ending in ": " is only the start of the message, because the rest is the
        // JSON parser's own wording. The 404 case ends in "- " and is therefore compared whole.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
            EXPECT_GT(got.size(), c.expected.size()) << "the parser's text is missing";
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    // One request per case also rules out a retry after a 500 and a second request after the 300.
    EXPECT_EQ(dash.requests().size(), cases.size()) << "each registration is sent once";
}

TEST(RegistrationIt, RefusedRegistrationQuotesTheStartOfTheBody) {
    const std::string lead = "Registration failed: 500 Internal Server Error - ";
    // 1,023 ASCII bytes and then a two-byte character that straddles the 1,024-byte mark.
    const std::string straddling = std::string(1023, 'a') + "é" + "tail";
    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
        std::string expected;
    };
    // The limit counts bytes of text and never splits a character: 1,023 letters plus a two-byte
    // "é" make 1,025 bytes, so the cut falls back to 1,023. The ellipsis appears only when
    // something was dropped. Control characters are escaped, which keeps the message on one line.
    // The charset in Content-Type decides the decoding: byte E9 becomes "é" under Latin-1, while
    // FF and FE, invalid as UTF-8, each become one replacement character.
    const std::vector<Case> cases{
        {"exactly 1,024 bytes", "text/plain", std::string(1024, 'b'), std::string(1024, 'b')},
        {"one byte more", "text/plain", std::string(1025, 'b'), std::string(1024, 'b') + "…"},
        {"cut before a split character", "text/plain; charset=utf-8", straddling, std::string(1023, 'a') + "…"},
        {"controls escaped", "text/plain", "line1\nline2\x1b[31m\t", "line1\\nline2\\u{1b}[31m\\t"},
        {"invalid UTF-8 replaced", "text/html", "bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"latin-1 decoded", "text/plain; charset=ISO-8859-1", "caf\xe9 \xbd", "café ½"},
        {"quoted charset name", "text/html; Charset=\"latin1\"", "\xe9t\xe9", "été"},
    };
    StandInDashboard dash;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandInReply reply = StandInReply::with(500, c.body);
        reply.content_type = c.content_type;
        // The handler holds its own copy of the reply, so it does not depend on the loop's local
        // variable.
        dash.reply_with([reply](const test::RecordedRequest&) { return reply; });
        EXPECT_EQ(outcome(register_with(dash.url())), lead + c.expected);
    }
}

TEST(RegistrationIt, FailuresWithoutAUsableReply) {
    using Break = StandInReply::Break;
    StandInDashboard dash;
    test::SilentListener silent;
    const auto fixed = [](std::string url) { return [url] { return url; }; };
    // The status and the first bytes arrive; the rest of the body stalls or breaks off.
    const auto broken = [&dash](int status, Break how) {
        // The reply is installed only when the returned function runs, just before the case's
        // request. Installing it while the table is built would leave the last broken reply in
        // force for all of them.
        return [&dash, status, how] {
            StandInReply reply = StandInReply::with(status, R"({"data":{"agent":{"id":"A"},"apiKey":"K"}})");
            reply.body_break = how;
            // Ten bytes end at {"data":{" and so never form valid JSON, whatever the client does
            // with them.
            reply.sent_bytes = 10;
            dash.reply_with([reply](const test::RecordedRequest&) { return reply; });
            return dash.url();
        };
    };
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // gives the dashboard URL
        std::string expected;                  // the whole message, or its lead when it ends in ": "
        const char* reason;                    // held by the HTTP client's reason after the lead
    };
    // The reason "onnect" leaves out the first letter so that either capitalisation matches. The
    // outcome depends on when the reply breaks: before a status it is a request failure, after a
    // 2xx it is a parse failure, and after a refusal the status is still reported, with nothing
    // behind the dash.
    const std::vector<Case> cases{
        {"refused connection", fixed("http://127.0.0.1:" + std::to_string(test::closed_port())),
         "Registration request failed: ", "onnect"},
        {"no answer within the limit", fixed("http://127.0.0.1:" + std::to_string(silent.port)),
         "Registration request failed: ", "timed out"},
        {"unusable URL", fixed("ftp://127.0.0.1/x"), "Registration request failed: ", "unsupported URL"},
        {"2xx body stalls", broken(200, Break::Stall), "Failed to parse registration response: ", "timed out"},
        {"2xx body cut", broken(201, Break::Cut), "Failed to parse registration response: ", ""},
        {"refusal's body stalls: read as empty", broken(500, Break::Stall),
         "Registration failed: 500 Internal Server Error - ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = c.prepare();
        const auto start = std::chrono::steady_clock::now();
        const std::string got = outcome(register_with(url, std::chrono::milliseconds(600)));
        // Five seconds lies well above the 600 ms limit but below the default of ten, so a limit
        // that was not applied to the body would show here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        if (!c.expected.ends_with(": ")) {
            // Comparing the whole message proves that the ten bytes received before the stall are
            // not quoted.
            EXPECT_EQ(got, c.expected);
            continue;
        }
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
        EXPECT_GT(got.size(), c.expected.size()) << got;
        // The search starts behind the lead, so words of the lead cannot satisfy it. An empty
        // reason matches right there, which leaves the length check above as the real test for the
        // cut body.
        EXPECT_NE(got.find(c.reason, c.expected.size()), std::string::npos) << got;
    }
}

}  // namespace
}  // namespace vyn::agent
