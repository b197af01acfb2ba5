// A small blocking HTTP(S) client over libcurl, shared by every HTTP use of the agent.
// Only http and https are spoken, redirects included; key headers never follow a
// redirect to another origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vyn::http {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);
// The standard reason phrase, or nullptr.
const char* reason_phrase(long status);

// curl_global_init, once per process; loads libcurl. Every user of libcurl calls it first. libcurl 7.88
// reports CURL_VERSION_THREADSAFE, so this first use may come from any thread.
void global_init();

// Applied to each connection's OpenSSL context before the TLS handshake; returns an error text to refuse.
using SslCtxSetup = std::function<std::optional<std::string>(ssl_ctx_st* ssl_ctx)>;

// The largest reply body that is read.
inline constexpr std::size_t kMaxReadBody = std::size_t{32} << 20;

// What the caller does with the reply body, which decides how much of it is held: a body nobody
// reads is dropped as it arrives; a body that is read is kept up to `limit`, and once it grows past
// that the transfer is cut off and the reply carries `body_error` "reply larger than 32 MiB".
struct BodyPolicy {
    enum class Kind { Discard, Read };
    Kind kind = Kind::Read;
    std::size_t limit = kMaxReadBody;

    static BodyPolicy discard() { return {Kind::Discard, 0}; }
    static BodyPolicy read(std::size_t limit = kMaxReadBody) { return {Kind::Read, limit}; }
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    BodyPolicy reply_body;
    std::chrono::milliseconds timeout{30000};      // whole request, redirects included
    std::chrono::milliseconds connect_timeout{0};  // 0: bounded by `timeout` only
    bool follow_redirects = true;
    int max_redirects = 10;
    // Headers (by lower-case name) dropped when a redirect leaves the request's origin.
    std::vector<std::string> origin_bound_headers{"x-api-key", "authorization", "cookie"};
    // Aborts the send at once; with `after_stop` it does not abort it but ends it that long after the stop
    // request at the latest (after the send's start when the stop came first).
    std::stop_token stop;
    std::optional<std::chrono::milliseconds> after_stop;
    SslCtxSetup ssl_ctx_setup;
    // Extra trust anchors (PEM file) for tests.
    std::optional<std::string> ca_file;
};

struct Response {
    long status = 0;
    std::string body;  // empty when the request's policy discards it
    std::string url;   // the final URL after redirects
    // Once the status has arrived the send is over: a reply whose rest then stalls past the time
    // limit or breaks off is still this response, with the reason here and `body` incomplete.
    std::optional<std::string> body_error;
    std::string content_type;  // the Content-Type header as received, empty when none
};

struct Error {
    std::string message;
    bool got_response = false;  // false: no status arrived (connection, timeout, TLS...)
    bool aborted = false;       // the stop request ended the send (at once, or at the end of its bound after the stop)
};

Result<Response, Error> send(const Request& request);

// Scheme, host and port of a URL; nullopt when it does not parse or is not http(s).
struct Origin {
    std::string scheme;
    std::string host;
    long port = 0;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> parse_origin(const std::string& url);

}  // namespace vyn::http
