// libcurl-backed HTTP client with manual redirect handling, so that each hop can be checked.
#include "common/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/curl_handles.hpp"
#include "common/curl_loader.hpp"
#include "common/curl_multi.hpp"
#include "common/text.hpp"

namespace vyn::http {

const char* reason_phrase(long s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

std::string status_text(long status) {
    const char* phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Where a reply body goes, as the request's policy says.
struct BodySink {
    BodyPolicy policy;
    std::string body;
    bool over_limit = false;
};

std::string over_limit_text(std::size_t limit) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (limit % kMiB == 0) return fmt::format("reply larger than {} MiB", limit / kMiB);
    return fmt::format("reply larger than {} bytes", limit);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (sink->policy.kind == BodyPolicy::Kind::Discard) return n;
    std::string& body = sink->body;
    if (n > sink->policy.limit - body.size()) {
        // Ends the transfer: nothing more of this reply is received.
        sink->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Grown by doubling but never past the limit, so a body at the limit holds no more than it. A fresh
    // string takes the capacity asked for; reserve() on this one would double it at least.
    if (body.size() + n > body.capacity()) {
        std::string grown;
        grown.reserve(std::min(sink->policy.limit, std::max(body.size() + n, 2 * body.capacity())));
        grown.append(body);
        body.swap(grown);
    }
    body.append(data, n);
    return n;
}

struct SslSetup {
    const SslCtxSetup* fn = nullptr;
    std::string error;
};

// libcurl hands over its OpenSSL context untyped; this is the one place it gets its type back.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* setup = static_cast<SslSetup*>(user);
    auto failure = (*setup->fn)(static_cast<ssl_ctx_st*>(ssl_ctx));
    if (failure) {
        setup->error = *failure;
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

std::string lower(std::string s) {
    return to_lower_ascii(s);
}

}  // namespace

std::optional<Origin> parse_origin(const std::string& url) {
    curl::UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    Origin o;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    o.scheme = lower(scheme);
    curl_free(scheme);
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    o.host = lower(host);
    curl_free(host);
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    o.port = std::strtol(port, nullptr, 10);
    curl_free(port);
    return o;
}

namespace {

// What one hop sends: redirects may change the URL and method, drop the body and the key headers.
struct Hop {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    bool keep_bound_headers = true;
};

// One hop's handle and everything libcurl points into while it runs; never moved once set up.
struct Transfer {
    curl::EasyPtr curl;
    curl::SlistPtr headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink sink;
    SslSetup ssl_setup;
};

// What a hop brought back, taken off the handle before it goes.
struct Reply {
    long status = 0;
    std::optional<std::string> body_error;
    std::optional<std::string> location;
    std::string content_type;
};

// The first URL's origin, or why the request cannot be sent at all.
Result<Origin, Error> check_request(const Request& request) {
    auto origin = parse_origin(request.url);
    if (!origin) {
        return Err(Error{fmt::format("invalid or unsupported URL {}", debug_quote(request.url)), false, false});
    }
    // A CR, LF or NUL in a header would let its value write further header lines.
    for (const auto& [name, value] : request.headers) {
        if ((name + value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            return Err(
                Error{fmt::format("invalid header {}: control characters refused", debug_quote(name)), false, false});
        }
    }
    return Ok(std::move(*origin));
}

Result<void, Error> build_transfer(const Request& request, const Hop& hop,
                                   std::chrono::steady_clock::time_point deadline, Transfer& t) {
    t.curl.reset(curl_easy_init());
    if (!t.curl) return Err(Error{"failed to initialise the HTTP client", false, false});
    CURL* c = t.curl.get();
    t.ssl_setup = SslSetup{&request.ssl_ctx_setup, {}};
    t.sink.policy = request.reply_body;

    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t.sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curl::discard);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
        return Err(
            Error{fmt::format("operation timed out after {} milliseconds", request.timeout.count()), false, false});
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    if (request.ssl_ctx_setup) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t.ssl_setup);
        // The callback must run for every connection, never a cached store.
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers) {
        if (!hop.keep_bound_headers &&
            std::find(request.origin_bound_headers.begin(), request.origin_bound_headers.end(), lower(name)) !=
                request.origin_bound_headers.end()) {
            continue;
        }
        raw = curl_slist_append(raw, fmt::format("{}: {}", name, value).c_str());
    }
    raw = curl_slist_append(raw, "Expect:");
    if (!hop.body) raw = curl_slist_append(raw, "Content-Type:");
    t.headers.reset(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);

    if (hop.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        if (hop.body || hop.method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body ? hop.body->c_str() : "");
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
        }
    }
    return ok();
}

// Runs the hop on a multi handle of its own: a stop request wakes the wait at once and a send's bound after a stop ends
// on time, where the easy interface looks at a stop only about once a second while the server is silent.
Result<Reply, Error> perform(const Request& request, Transfer& t, curl::StopRule& stop) {
    CURL* c = t.curl.get();
    curl::MultiPtr multi(curl_multi_init());
    if (!multi) return Err(Error{"failed to initialise the HTTP client", false, false});
    const curl::Outcome ended = curl::perform(multi.get(), c, stop);
    Reply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // A 1xx status is interim: the send is over only once a final status has arrived.
    const bool status_arrived = reply.status >= 200;
    if (ended.stopped) {
        if (!request.after_stop) return Err(Error{"request aborted", false, true});
        // The end of the bound after a stop is a time limit: a reply whose status is here is kept, as it is at the
        // request's own.
        std::string why =
            fmt::format("stopped waiting {} milliseconds after the stop request", request.after_stop->count());
        if (!status_arrived) return Err(Error{std::move(why), false, true});
        reply.body_error = std::move(why);
    } else if (ended.code != CURLE_OK) {
        std::string detail = t.sink.over_limit            ? over_limit_text(t.sink.policy.limit)
                             : !t.ssl_setup.error.empty() ? t.ssl_setup.error
                             : t.errbuf[0]                ? std::string(t.errbuf)
                                                          : std::string(curl_easy_strerror(ended.code));
        if (!status_arrived) return Err(Error{std::move(detail), false, false});
        reply.body_error = std::move(detail);
    }
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location) reply.location = location;
    char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) reply.content_type = content_type;
    return Ok(std::move(reply));
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Turns `hop` into the next one after a redirect reply; `followed` counts the redirects before this one.
Result<void, Error> follow_redirect(const Request& request, const Origin& first_origin, long status,
                                    std::string location, int followed, Hop& hop) {
    if (followed + 1 > request.max_redirects) {
        return Err(Error{fmt::format("too many redirects (more than {})", request.max_redirects), true, false});
    }
    auto next_origin = parse_origin(location);
    if (!next_origin) {
        return Err(
            Error{fmt::format("redirect to an unsupported URL refused: {}", debug_quote(location)), true, false});
    }
    if (!(*next_origin == first_origin)) hop.keep_bound_headers = false;
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.body.reset();
    }
    hop.url = std::move(location);
    return ok();
}

}  // namespace

Result<Response, Error> send(const Request& request) {
    global_init();
    if (auto missing = curl::load_error()) return Err(Error{*missing, false, false});
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    auto first_origin = check_request(request);
    if (!first_origin) return Err(std::move(first_origin).error());

    Hop hop{request.url, request.method, request.body};
    curl::StopRule stop(request.stop, request.after_stop);
    for (int followed = 0;; ++followed) {
        Transfer t;
        if (auto built = build_transfer(request, hop, deadline, t); !built) return Err(std::move(built).error());
        auto reply = perform(request, t, stop);
        if (!reply) return Err(std::move(reply).error());
        if (!request.follow_redirects || !is_redirect(reply->status) || !reply->location) {
            return Response{reply->status, std::move(t.sink.body), hop.url, std::move(reply->body_error),
                            std::move(reply->content_type)};
        }
        auto next = follow_redirect(request, *first_origin, reply->status, std::move(*reply->location), followed, hop);
        if (!next) return Err(std::move(next).error());
    }
}

}  // namespace vyn::http
