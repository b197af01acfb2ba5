// The heartbeat of a registered agent: "online" every period, "offline" once at shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "dashboard/agent_http.hpp"

namespace vyn::agent {

struct HeartbeatContext {
    std::string dashboard_url;
    std::string agent_key;
    std::string agent_id;
    std::string version;
    std::shared_ptr<const dashboard::AgentHttpClient> http;
    std::chrono::milliseconds period{30000};
    const Clock* clock = &real_clock();  // must outlive the loop
};

// POST {dashboard_url}/api/agents/heartbeat with the agent key, sent once; the failure is the message
// text ("Heartbeat request failed: {}" or "Heartbeat failed: {}").
Result<void, std::string> send_heartbeat(const dashboard::AgentHttpClient& client, const std::string& dashboard_url,
                                         const std::string& agent_key, const std::string& agent_id,
                                         const std::string& version, const std::string& status,
                                         std::stop_token stop = {});

// Beats "online" one period after the start and then every period on a fixed grid, until stopped; a
// stop request also aborts the beat in flight.
void run_heartbeat_loop(const HeartbeatContext& context, std::stop_token stop);

}  // namespace vyn::agent
