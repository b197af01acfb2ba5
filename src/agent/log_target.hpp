// The log target of the running agent's own lines (start-up, registration, heartbeat, server sync,
// shutdown, PID file).
#pragma once

namespace vyn::agent {

inline constexpr const char* kAgentTarget = "vyn_agent_cli";

}  // namespace vyn::agent
