// Registration with the dashboard: one POST without a key, the reply read for the agent's id and key.
#include "agent/registration.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "agent/log_target.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace vyn::agent {
namespace {

using json = nlohmann::json;

// A refused registration's body can be a whole error page; the message keeps its start.
constexpr size_t kMaxBodyBytes = 1024;

const json* member(const json* value, const char* key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

// Only a JSON string counts; any other kind is as good as missing.
std::optional<std::string> text_of(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> agent_id_of(const json& reply) {
    if (auto id = text_of(member(member(member(&reply, "data"), "agent"), "id"))) return id;
    if (auto id = text_of(member(&reply, "agentId"))) return id;
    return text_of(member(&reply, "agent_id"));
}

// The first kMaxBodyBytes bytes of a UTF-8 text, never splitting a character, with "…" when cut.
std::string excerpt(const std::string& text) {
    if (text.size() <= kMaxBodyBytes) return escape_controls(text);
    size_t end = kMaxBodyBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return escape_controls(std::string_view(text).substr(0, end)) + "…";
}

}  // namespace

Result<AgentIdentity, std::string> register_agent(const dashboard::AgentHttpClient& client,
                                                  const std::string& dashboard_url, const std::string& api_key,
                                                  const std::string& version) {
    const std::string url = fmt::format("{}/api/agents/register", dashboard_url);
    const json body = {
        {"customerIdentifier", api_key}, {"hostname", dashboard::host_name()}, {"os", "linux"}, {"version", version}};
    log::info(kAgentTarget, "Registering agent at {}", url);

    auto sent = dashboard::post_json(client, url, body.dump(-1, ' ', false, json::error_handler_t::replace),
                                     std::nullopt, http::BodyPolicy::read());
    if (!sent) return Err(fmt::format("Registration request failed: {}", sent.error()));
    return read_registration_reply(sent.value());
}

Result<AgentIdentity, std::string> read_registration_reply(const http::Response& reply) {
    if (reply.status < 200 || reply.status > 299) {
        return Err(fmt::format("Registration failed: {} - {}", http::status_text(reply.status),
                               excerpt(dashboard::body_text(reply))));
    }
    // A body that stalled or broke off after the status cannot be read as JSON.
    if (reply.body_error) return Err(fmt::format("Failed to parse registration response: {}", *reply.body_error));
    auto parsed = parse_json(reply.body);
    if (!parsed) return Err(fmt::format("Failed to parse registration response: {}", parsed.error().what));

    auto agent_id = agent_id_of(parsed.value());
    if (!agent_id) return Err(std::string("No agent_id in registration response"));
    auto agent_key = text_of(member(member(&parsed.value(), "data"), "apiKey"));
    // A blank key would leave the agent saved as registered but unable to authenticate.
    if (!agent_key || trim_unicode(*agent_key).empty()) return Err(std::string("No apiKey in registration response"));
    return Ok(AgentIdentity{std::move(*agent_id), std::move(*agent_key)});
}

}  // namespace vyn::agent
