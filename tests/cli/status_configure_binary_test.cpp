// `status` and `configure` through the real binary: streams, the "Error: " line, exit statuses and
// the default configuration path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::run_cli;
using test::TempDir;

// Drives the built binary through one configuration file's life and checks the exit status and
// both streams after each run. The file is first absent, then refused, then saved, read back by
// status, and at last overwritten with invalid text that configure must leave alone. Each run
// depends on the state left by the previous one, so the order matters.
TEST(StatusConfigureBinary, StreamsAndExitStatuses) {
    TempDir home;
    const auto config = home / "vyn-agent/config.toml";

    auto defaults = run_cli(home.path(), {"status"});
    EXPECT_EQ(defaults.exit_code, 0);
    EXPECT_EQ(defaults.out, "Vyn Agent Status\n================\nVersion: 0.3.0\nDashboard: " VYN_DEFAULT_DASHBOARD_URL
                            "\nTelemetry: Enabled\n");
    EXPECT_EQ(defaults.err, "");

    auto refused = run_cli(home.path(), {"configure"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "\nConfiguration validation failed:\n"
              "  - api_key is required and must be at least 16 characters\n"
              "\nWarnings:\n"
              "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
              "  - log_level is not set, using default (info)\n"
              "Error: \"Configuration validation failed. Please fix the errors above and try again.\"\n");
    // The refusal must leave no file, or the next configure would load it instead of starting from
    // the defaults.
    EXPECT_FALSE(std::filesystem::exists(config));

    const std::string key = VYN_API_KEY_PREFIX_2 "abcdefghijklmnop";
    auto saved = run_cli(home.path(), {"configure", "--api-key", key, "--enable-telemetry", "false"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    // Warnings do not stop a save: they go to standard output and the exit status stays 0.
    EXPECT_EQ(saved.out, "Setting API key: " + key.substr(0, 4) +
                             "...\nSetting telemetry to: disabled\n\nWarnings:\n"
                             "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
                             "  - log_level is not set, using default (info)\n"
                             "Configuration saved to: " +
                             config.string() + "\n");
    EXPECT_EQ(saved.err, "");
    EXPECT_EQ(saved.out.find(key), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    // Exactly 0600 once the file type bits are masked off, because the file holds the API key.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A separate process reads the setting back, so it must have come from the disk.
    auto after = run_cli(home.path(), {"status", "--config", config.string()});
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_NE(after.out.find("\nTelemetry: Disabled\n"), std::string::npos) << after.out;

    test::write_file(config, "app_version = \"0.3.0\"\nlog_level = \"loud\"\n");
    // The valid key on the command line does not help: loading fails on the file's own missing key
    // and log level before any option is applied, so standard output stays empty.
    auto bad = run_cli(home.path(), {"configure", "--api-key", key});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("Current configuration has validation errors:\n", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("\nError: ValidationErrors { errors: [InvalidApiKey, InvalidLogLevel], warnings: ["),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(test::read_file(config), "app_version = \"0.3.0\"\nlog_level = \"loud\"\n");
}

}  // namespace
}  // namespace vyn
