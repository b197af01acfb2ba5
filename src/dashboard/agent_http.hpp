// The plain HTTP client that `start` shares between registration and heartbeats. Every request takes
// a libcurl handle of its own, so what is shared is only these settings: a heartbeat being aborted
// never holds a handle that the offline heartbeat needs.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "common/http.hpp"
#include "common/result.hpp"

namespace vyn::dashboard {

struct AgentHttpClient {
    std::chrono::milliseconds request_limit{10000};  // each request, connecting to the end of the reply
    std::optional<std::string> ca_file;              // extra trust anchors (tests)
};

// One POST of a JSON body, sent once, with X-API-Key when a key is given: the response whatever its
// status (its body kept as `reply_body` says), or the HTTP client's error text (the loader's text when
// libcurl cannot be loaded). A stop request aborts it.
Result<http::Response, std::string> post_json(const AgentHttpClient& client, const std::string& url,
                                              const std::string& body, const std::optional<std::string>& api_key,
                                              http::BodyPolicy reply_body, std::stop_token stop = {});

// The reply body as UTF-8 text, decoded by the charset its content type names (UTF-8 when none or one
// not known here); invalid bytes become U+FFFD, and a body that broke off counts as empty.
std::string body_text(const http::Response& response);

// The machine's host name from gethostname, read afresh on every call; invalid UTF-8 becomes U+FFFD.
std::string host_name();

}  // namespace vyn::dashboard
