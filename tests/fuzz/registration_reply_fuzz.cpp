// The dashboard's reply to a registration: the first two bytes pick the status (100 to 599), the third
// whether the body broke off, then the Content-Type up to the first NUL and the body after it. A
// refused registration quotes the body's start: valid UTF-8, no control character left unescaped.
#include "agent/registration.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    vyn::http::Response reply;
    reply.status = 100 + (data[0] | data[1] << 8) % 500;
    if (data[2] & 1) reply.body_error = "Operation timed out";
    const std::string_view text = vyn::fuzz::as_text(data + 3, size - 3);
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        reply.content_type = std::string(text.substr(0, nul));
        reply.body = std::string(text.substr(nul + 1));
    } else {
        reply.body = std::string(text);
    }

    const auto identity = vyn::agent::read_registration_reply(reply);
    if (identity) {
        vyn::fuzz::require(reply.status >= 200 && reply.status <= 299, "only a 2xx reply registers");
        vyn::fuzz::require(!vyn::trim_unicode(identity->agent_key).empty(), "the agent key is not blank");
        return 0;
    }
    const std::string& message = identity.error();
    if (message.starts_with("Registration failed: ")) {
        vyn::fuzz::require(vyn::is_valid_utf8(message), "the quoted body is valid UTF-8");
        for (const char c : message) {
            vyn::fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no raw control character");
        }
        vyn::fuzz::require(message.size() < 1024 * 6 + 200, "the quoted body is cut");
    }
    return 0;
}
