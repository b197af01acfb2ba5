/*
 * Builds the dashboard client from the loaded configuration and wraps it in a reporter for job
 * runs. Having no client is an ordinary result here, not an error.
 */
#include "cli/dashboard_config.hpp"

namespace vyn::cli {

std::optional<dashboard::DashboardClient> dashboard_client_from_config(const AgentConfig& config,
                                                                       dashboard::ClientOptions options) {
    if (!config.dashboard_url || !config.api_key) return std::nullopt;
    dashboard::DashboardConfig settings;
    settings.base_url = *config.dashboard_url;
    settings.api_key = config.api_key;
    settings.client_enabled = true;
    auto client = dashboard::DashboardClient::create(std::move(settings), std::move(options));
    // The reason for the failure is dropped, so callers cannot tell it from a missing URL or key.
    if (!client) return std::nullopt;
    return std::move(client).value();
}

dashboard::RunReporter run_reporter_from_config(const AgentConfig& config, dashboard::ClientOptions options) {
    auto client = dashboard_client_from_config(config, std::move(options));
    // An empty initializer makes the null reporter, so callers need no check of their own.
    if (!client) return {};
    return dashboard::RunReporter(std::move(client).value());
}

}  // namespace vyn::cli
