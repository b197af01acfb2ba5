// Registration of the agent with the dashboard: the customer's API key and a description of the host
// in, the agent id and agent key out. Nothing is written or retried here.
#pragma once

#include <string>

#include "common/result.hpp"
#include "dashboard/agent_http.hpp"

namespace vyn::agent {

struct AgentIdentity {
    std::string agent_id;
    std::string agent_key;
    bool operator==(const AgentIdentity&) const = default;
};

// POST {dashboard_url}/api/agents/register, once, without X-API-Key; the failure is the message text.
Result<AgentIdentity, std::string> register_agent(const dashboard::AgentHttpClient& client,
                                                  const std::string& dashboard_url, const std::string& api_key,
                                                  const std::string& version);

// The agent's id and key from the dashboard's reply to that POST; the failure is the message text.
Result<AgentIdentity, std::string> read_registration_reply(const http::Response& reply);

}  // namespace vyn::agent
