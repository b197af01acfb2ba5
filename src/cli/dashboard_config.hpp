// The dashboard client of the job and listing commands, built from the loaded configuration.
#pragma once

#include <optional>

#include "config/agent_config.hpp"
#include "dashboard/client.hpp"
#include "dashboard/run_reporter.hpp"

namespace vyn::cli {

// None without a dashboard_url or an api_key (an empty text counts as given), or when the client
// cannot be built. The client carries the configured URL and key, is enabled and has no agent id.
// `options` is a seam for tests (resend waits); commands pass the defaults.
std::optional<dashboard::DashboardClient> dashboard_client_from_config(const AgentConfig& config,
                                                                       dashboard::ClientOptions options = {});

// The reporter of job runs over that client; the null reporter when there is none.
dashboard::RunReporter run_reporter_from_config(const AgentConfig& config, dashboard::ClientOptions options = {});

}  // namespace vyn::cli
