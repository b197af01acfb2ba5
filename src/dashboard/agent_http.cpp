// The plain HTTP client of `start`: one JSON POST per call over http::send, the reply's text and the
// host name that registration and heartbeats describe the machine with.
#include "dashboard/agent_http.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

#include "common/text.hpp"

namespace vyn::dashboard {
namespace {

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const size_t end = rest.find(';');
        std::string_view param = trim_unicode(rest.substr(0, end));
        pos = end == std::string_view::npos ? end : pos + 1 + end;
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos || to_lower_ascii(trim_unicode(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_unicode(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return to_lower_ascii(value);
    }
    return {};
}

bool is_latin1(const std::string& charset) {
    static constexpr std::string_view kNames[] = {"iso-8859-1",  "iso8859-1",      "iso_8859-1", "latin1",
                                                  "l1",          "cp819",          "ibm819",     "iso-ir-100",
                                                  "csisolatin1", "iso_8859-1:1987"};
    for (auto name : kNames) {
        if (charset == name) return true;
    }
    return false;
}

// Every byte of ISO-8859-1 is the code point of the same number.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

}  // namespace

Result<http::Response, std::string> post_json(const AgentHttpClient& client, const std::string& url,
                                              const std::string& body, const std::optional<std::string>& api_key,
                                              http::BodyPolicy reply_body, std::stop_token stop) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    if (api_key) request.headers.emplace_back("X-API-Key", *api_key);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.reply_body = reply_body;
    request.timeout = client.request_limit;
    request.stop = std::move(stop);
    request.ca_file = client.ca_file;
    // http::send reports the loader's text itself when libcurl cannot be loaded.
    auto sent = http::send(request);
    if (!sent) return Err(std::move(sent.error().message));
    return Ok(std::move(sent).value());
}

std::string body_text(const http::Response& response) {
    if (response.body_error) return {};
    if (is_latin1(charset_of(response.content_type))) return latin1_to_utf8(response.body);
    return utf8_lossy(response.body);
}

std::string host_name() {
    // Host names are at most 255 bytes; the last byte stays NUL should the system truncate without one.
    std::array<char, 257> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return utf8_lossy(std::string_view(name.data()));
}

}  // namespace vyn::dashboard
