// `status` and `configure` through the real binary: streams, the "Error: " line, exit statuses and
// the default configuration path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_cli;
using test::TempDir;

// Launches the built binary in a new temporary folder per test and checks exit status, standard
// output and standard error, then reads the configuration file back from disk. The runs within a
// test share that file, so each step starts from what the one before left behind, and the steps
// cannot be reordered. Expected texts are compared whole where they are fixed, and by prefix or
// fragment where a tail is left open. The read-only test also switches user, so it runs only under
// root with setpriv installed.
const std::string kKey = VYN_API_KEY_PREFIX_2 "abcdefghijklmnop";
// Sets bandwidth_limit_mbps, log_level and dashboard_url as well as the key, so no warning is due
// and a refused configure prints nothing but its error.
const std::string kValidFile = "app_version = \"0.3.0\"\napi_key = \"" + kKey +
                               "\"\ndashboard_url = \"https://d.test\"\nbandwidth_limit_mbps = 10\n"
                               "log_level = \"info\"\n";

// directory_iterator gives entries in no fixed order, so a comparison with a list is dependable
// only for a single name. That is enough to show that a refused save left no second file beside
// config.toml. A folder that does not exist makes it throw.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// Carries one file through its states: absent, still absent after a refusal, created by a save,
// then overwritten with invalid text.
TEST(StatusConfigureBinary, StreamsAndExitStatuses) {
    TempDir home;
    const auto config = home / "vyn-agent/config.toml";

    auto defaults = run_cli(home.path(), {"status"});
    EXPECT_EQ(defaults.exit_code, 0);
    EXPECT_EQ(defaults.out, "Vyn Agent Status\n================\nVersion: 0.3.0\nDashboard: " VYN_DEFAULT_DASHBOARD_URL
                            "\nTelemetry: Enabled\n");
    EXPECT_EQ(defaults.err, "");

    // With nothing to save, the warnings follow the errors on standard error; the successful save
    // below prints them on standard output. There is no dashboard_url warning, as the defaults
    // used without a file already hold a URL.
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
    EXPECT_FALSE(std::filesystem::exists(config));

    const std::string key = VYN_API_KEY_PREFIX_2 "abcdefghijklmnop";
    auto saved = run_cli(home.path(), {"configure", "--api-key", key, "--enable-telemetry", "false"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(saved.out, "Setting API key: " + key.substr(0, 4) +
                             "...\nSetting telemetry to: disabled\n\nWarnings:\n"
                             "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
                             "  - log_level is not set, using default (info)\n"
                             "Configuration saved to: " +
                             config.string() + "\n");
    EXPECT_EQ(saved.err, "");
    // Only the first four characters may be shown, never the whole key.
    EXPECT_EQ(saved.out.find(key), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permission and special
    // bits, so the file must be readable and writable by its owner and nobody else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto after = run_cli(home.path(), {"status", "--config", config.string()});
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_NE(after.out.find("\nTelemetry: Disabled\n"), std::string::npos) << after.out;

    // This file has two faults: no api_key and an unknown log_level.
    test::write_file(config, "app_version = \"0.3.0\"\nlog_level = \"loud\"\n");
    // The key given here would cure one fault, yet InvalidApiKey is still reported: the file is
    // validated as loaded, before options are applied. That is also why no "Setting API key" line
    // appears.
    auto bad = run_cli(home.path(), {"configure", "--api-key", key});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this line.
    EXPECT_EQ(bad.err.rfind("Current configuration has validation errors:\n", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("\nError: ValidationErrors { errors: [InvalidApiKey, InvalidLogLevel], warnings: ["),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(test::read_file(config), "app_version = \"0.3.0\"\nlog_level = \"loud\"\n");
}

// An API key or URL with a control character could never be sent: refused, the file left as it was.
TEST(StatusConfigureBinary, ControlCharactersAreRefusedBeforeSaving) {
    TempDir home;
    const auto config = home / "vyn-agent/config.toml";
    fs::create_directories(config.parent_path());
    test::write_file(config, kValidFile);
    auto r = run_cli(home.path(), {"configure", "--api-key", kKey + "\r\nX-Injected: 1"});
    EXPECT_EQ(r.exit_code, 1);
    // The line is printed before validation, but its four characters end well ahead of the control
    // characters.
    EXPECT_EQ(r.out, "Setting API key: " + kKey.substr(0, 4) + "...\n");
    EXPECT_EQ(r.err,
              "\nConfiguration validation failed:\n  - api_key must not contain control characters\n"
              "Error: \"Configuration validation failed. Please fix the errors above and try again.\"\n");
    EXPECT_EQ(test::read_file(config), kValidFile);
    EXPECT_EQ(folder_names(config.parent_path()), std::vector<std::string>{"config.toml"});
}

// A configuration file its owner made read-only: another user (nobody here) may not replace it, as writing
// it in place would be refused; root may, as root may write it in place.
TEST(StatusConfigureBinary, ReadOnlyFileIsKeptFromItsOwnerButNotFromRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    constexpr uid_t kNobody = 65534;
    TempDir tmp;
    // Execute permission without read lets the other user pass through this folder to reach home,
    // without being able to list it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto home = tmp / "home";
    const auto config = home / "vyn-agent/config.toml";
    fs::create_directories(config.parent_path());
    test::write_file(config, kValidFile);
    // Root created these, so they are handed over. The folder must belong to nobody too: its owner
    // could then replace a read-only file by renaming another over it, and the refusal below has
    // to come from the file's own mode.
    for (const auto& p : {home, config.parent_path(), config}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ::chmod(config.parent_path().c_str(), 0700);

    // Runs configure with user and group 65534. A failed launch is recorded and gives an empty
    // ProcessOutput, since ASSERT macros cannot be used in a function that returns a value.
    auto as_nobody = [&] {
        ProcessSpec proc;
        proc.program = "/usr/bin/setpriv";
        proc.args = {"--reuid=65534", "--regid=65534",      "--clear-groups", VYN_CLI_BINARY,
                     "configure",     "--enable-telemetry", "false"};
        proc.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", home.string()}, {"NO_COLOR", "1"}};
        auto r = run_process(proc);
        EXPECT_TRUE(r.ok()) << r.error();
        return r ? std::move(r).value() : ProcessOutput{};
    };
    struct stat st {};

    // Writable: the owner's configure works (the setting itself is sound).
    ::chmod(config.c_str(), 0600);
    auto writable = as_nobody();
    EXPECT_EQ(writable.exit_code, 0) << writable.err;
    EXPECT_NE(test::read_file(config).find("telemetry_enabled = false"), std::string::npos);

    ::chmod(config.c_str(), 0400);
    // Read only now, because the successful run above has rewritten the file.
    const std::string before = test::read_file(config);
    auto refused = as_nobody();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "Setting telemetry to: disabled\n");
    EXPECT_EQ(refused.err, "Error: WriteError(\"Permission denied\")\n");
    EXPECT_EQ(test::read_file(config), before);
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // A completed save leaves 0600, so 0400 shows that the file was not replaced.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(folder_names(config.parent_path()), std::vector<std::string>{"config.toml"});

    // Runs without setpriv, hence as root. The value is true because the file already holds false,
    // so a match proves a new write.
    auto root = run_cli(home, {"configure", "--enable-telemetry", "true"});
    EXPECT_EQ(root.exit_code, 0) << root.err;
    EXPECT_NE(test::read_file(config).find("telemetry_enabled = true"), std::string::npos);
}

}  // namespace
}  // namespace vyn
