// Which configurations give the job commands a dashboard client, and how it is set up.
#include "cli/dashboard_config.hpp"

#include <gtest/gtest.h>

namespace vyn::cli {
namespace {

TEST(DashboardClientFromConfig, NeedsBothUrlAndKey) {
    struct Case {
        std::optional<std::string> url, key;
        bool client;
    };
    const std::vector<Case> cases = {
        {"https://d.test/", "vynlk_0123456789abcdef", true},
        {"", "", true},  // empty texts count as given
        {std::nullopt, "vynlk_0123456789abcdef", false},
        {"https://d.test", std::nullopt, false},
    };
    for (const auto& c : cases) {
        AgentConfig config = AgentConfig::defaults();
        config.dashboard_url = c.url;
        config.api_key = c.key;
        config.agent_id = "agent-1";
        auto client = dashboard_client_from_config(config);
        ASSERT_EQ(client.has_value(), c.client);
        if (!client) continue;
        EXPECT_EQ(client->config().base_url, *c.url);
        EXPECT_EQ(client->config().api_key, c.key);
        EXPECT_TRUE(client->config().client_enabled);
        EXPECT_FALSE(client->config().use_mtls);
        EXPECT_TRUE(client->config().enable_pinning);
        EXPECT_FALSE(client->agent_id().has_value());
    }
}

}  // namespace
}  // namespace vyn::cli
