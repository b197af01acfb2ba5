// The heartbeat: one POST per beat under the agent key, and the periodic task that sends "online".
#include "agent/heartbeat.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/log_target.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"

namespace vyn::agent {

Result<void, std::string> send_heartbeat(const dashboard::AgentHttpClient& client, const std::string& dashboard_url,
                                         const std::string& agent_key, const std::string& agent_id,
                                         const std::string& version, const std::string& status, std::stop_token stop) {
    using json = nlohmann::json;
    const std::string url = fmt::format("{}/api/agents/heartbeat", dashboard_url);
    // Read on every beat: a renamed host shows in the next one.
    const json body = {
        {"agentId", agent_id}, {"hostname", dashboard::host_name()}, {"status", status}, {"version", version}};
    // Only the status counts: the body is never read, so none of it is kept.
    auto sent = dashboard::post_json(client, url, body.dump(-1, ' ', false, json::error_handler_t::replace), agent_key,
                                     http::BodyPolicy::discard(), std::move(stop));
    if (!sent) return Err(fmt::format("Heartbeat request failed: {}", sent.error()));
    const long code = sent.value().status;
    if (code < 200 || code > 299) return Err(fmt::format("Heartbeat failed: {}", http::status_text(code)));
    log::debug(kAgentTarget, "Heartbeat sent: status={}", status);
    return ok();
}

void run_heartbeat_loop(const HeartbeatContext& context, std::stop_token stop) {
    const dashboard::AgentHttpClient fallback;
    const dashboard::AgentHttpClient& client = context.http ? *context.http : fallback;
    const Clock& clock = *context.clock;
    run_periodically(clock, clock.now() + context.period, context.period, stop, [&] {
        auto beat = send_heartbeat(client, context.dashboard_url, context.agent_key, context.agent_id, context.version,
                                   "online", stop);
        // A beat cut off by the stop request is dropped without a word.
        if (stop.stop_requested()) return false;
        if (!beat) log::warn(kAgentTarget, "Heartbeat failed: {}", beat.error());
        return true;
    });
}

}  // namespace vyn::agent
