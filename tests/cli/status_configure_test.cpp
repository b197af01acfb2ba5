// `status` and `configure` in process: printed lines per stream, key masking, what is written.
#include "cli/status_configure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn::cli {
namespace {

using test::TempDir;

// Calls run_status and run_configure directly, with string streams in place of standard output and
// standard error, so the text of each can be checked on its own. Small helpers pack the result,
// both texts and the error into one Outcome. Every configuration path lies in a temporary folder,
// which keeps the default location out of play. After a save, tests load the file again or compare
// its bytes; after a refusal they check that it is unchanged or still absent.
constexpr const char* kKey = VYN_API_KEY_PREFIX_1 "0123456789abcdef";
// Expected when the only error in a file is its log_level and the only setting left out with a
// warning is the bandwidth limit.
constexpr const char* kBadLoad =
    "Error: ValidationErrors { errors: [InvalidLogLevel], warnings: [BandwidthLimitNotSet] }";

// Keeps err and error apart because the commands write explanations to the stream but return the
// final error to their caller. A file that is not TOML, for example, gives an empty err and a
// filled error.
struct Outcome {
    bool ok = false;
    std::string out;
    std::string err;
    std::string error;  // the debug rendering when failed
};

// The "Error: " prefix is added here, to the returned debug text; it is not read from the stream.
// On success error is empty.
Outcome status_of(const std::filesystem::path& config) {
    std::ostringstream out, err;
    auto r = run_status(config, out, err);
    return {r.ok(), out.str(), err.str(), r ? "" : "Error: " + r.error().debug};
}

// Passes the options on as they are, so the caller has to set config to a path in its own
// temporary folder.
Outcome configure_with(const CliCommand::Configure& options) {
    std::ostringstream out, err;
    auto r = run_configure(options, out, err);
    return {r.ok(), out.str(), err.str(), r ? "" : "Error: " + r.error().debug};
}

// Leaves dashboard_url out, so the result is valid but still earns a warning unless extra supplies
// one. The extra text must be whole lines, and must not repeat a key set here, as TOML forbids
// duplicate keys.
std::string valid_file(const std::string& extra = "") {
    return std::string("app_version = \"0.3.0\"\napi_key = \"") + kKey +
           "\"\nbandwidth_limit_mbps = 10\nlog_level = \"info\"\n" + extra;
}

// Covers the defaults, escaping, and both ways a load can fail: validation errors, which are
// explained on the error stream, and a parse error, which is only returned.
TEST(StatusCommand, PrintsTheFiveLinesOrTheLoadFailure) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool ok;
        std::string out;
        std::string err;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no file gives the defaults", std::nullopt, true,
         "Vyn Agent Status\n================\nVersion: 0.3.0\nDashboard: " VYN_DEFAULT_DASHBOARD_URL
         "\nTelemetry: Enabled\n",
         "", ""},
        {"no URL and no telemetry key", "app_version = \"1.2.3\"\napi_key = \"0123456789abcdef\"\n", true,
         "Vyn Agent Status\n================\nVersion: 1.2.3\nDashboard: Not configured\nTelemetry: Disabled\n", "",
         ""},
        {"control characters escaped",
         "app_version = \"0.3.0\\u001b[2J\\n\"\napi_key = \"0123456789abcdef\"\ndashboard_url = \"http://d.test/\"\n"
         "telemetry_enabled = true\n",
         true,
         "Vyn Agent Status\n================\nVersion: 0.3.0\\u{1b}[2J\\n\nDashboard: http://d.test/\nTelemetry: "
         "Enabled\n",
         "", ""},
        {"control characters in the URL",
         "app_version = \"0.3.0\"\napi_key = \"0123456789abcdef\"\ndashboard_url = \"http://d.test/\\u001b[2J\\n\"\n",
         false, "",
         "Configuration validation failed:\n  - dashboard_url must not contain control characters\n\nWarnings:\n"
         "  - api_key format is unusual (expected " VYN_API_KEY_PREFIX_1 " or " VYN_API_KEY_PREFIX_2 " prefix)\n"
         "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
         "  - log_level is not set, using default (info)\n",
         "Error: ValidationErrors { errors: [DashboardUrlControlCharacters], warnings: ["},
        {"telemetry off", valid_file("telemetry_enabled = false\ndashboard_url = \"https://d.test\"\n"), true,
         "Vyn Agent Status\n================\nVersion: 0.3.0\nDashboard: https://d.test\nTelemetry: Disabled\n", "",
         ""},
        {"fails validation", "app_version = \"0.3.0\"\nlog_level = \"loud\"\nbandwidth_limit_mbps = 1\n", false, "",
         "Configuration validation failed:\n  - api_key is required and must be at least 16 characters\n"
         "  - log_level must be one of: error, warn, info, debug, trace\n\nWarnings:\n"
         "  - dashboard_url is not set, using default (" VYN_DEFAULT_DASHBOARD_URL ")\n",
         "Error: ValidationErrors { errors: [InvalidApiKey, InvalidLogLevel], warnings: [DashboardUrlNotSet] }"},
        {"not TOML", "app_version = \n", false, "", "", "Error: ParseError("},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "config.toml";
        if (c.file) test::write_file(path, *c.file);
        auto r = status_of(path);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Compared as a prefix, since some expected texts stop at an open bracket, such as
        // "ParseError(". An empty one matches at once, and success is then judged by ok.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
        // Status only reads: a missing file must still be missing afterwards.
        EXPECT_EQ(std::filesystem::exists(path), c.file.has_value()) << c.name;
    }
}

// A key of more than eight characters shows its first four; a shorter one shows none, as four
// would give away too much of it.
TEST(ConfigureCommand, MasksTheKeyByCharacters) {
    struct Case {
        std::string key;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {"", "..."},
        {"12345678", "..."},                                                          // eight characters
        {"123456789", "1234..."},                                                     // nine
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "..."},  // eight characters, 16 bytes
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x94\x91xxxxx",                 // nine, a four-byte one fourth
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x94\x91..."},
        {"vyn_live_0123456789abcdef", "vyn_..."},
        {"\x1b]0;x\x07zzzzzz", "\\u{1b}]0;..."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;

    // The line that configure prints, also for a key too short to validate.
    TempDir dir;
    // Five characters are too few to save, but the masked line is printed before validation
    // refuses them.
    auto r = configure_with({.api_key = "short", .config = dir / "config.toml"});
    EXPECT_EQ(r.out, "Setting API key: ...\n");
    EXPECT_FALSE(r.ok);
}

// Starts from a file with every setting filled, changes three of them, and checks that the others
// survive the load and save.
TEST(ConfigureCommand, AppliesEachOptionAndSavesTheRestAsLoaded) {
    test::StandInDashboard dashboard;
    TempDir dir;
    auto path = dir / "config.toml";
    test::write_file(path, valid_file("agent_id = \"agent-1\"\nagent_key = \"ak\"\nmachine_id = \"m\"\n"
                                      "telemetry_enabled = true\ndashboard_url = \"https://old.test\"\n"));
    // Starts wider than 0600, so the mode check after the save proves that configure narrows it
    // and does not just keep what it found.
    chmod(path.c_str(), 0644);

    // The added "/" checks two things: the health request must still go to /api/health without a
    // doubled slash, and the saved URL must keep the slash as typed.
    const std::string url = dashboard.url() + "/";
    auto r = configure_with({.dashboard_url = url, .api_key = kKey, .enable_telemetry = false, .config = path});
    ASSERT_TRUE(r.ok) << r.error << r.err;
    EXPECT_EQ(r.out, "Setting dashboard URL to: " + url +
                         "\nChecking dashboard reachability...\nDashboard is reachable.\n"
                         "Setting API key: " +
                         std::string(kKey, 4) + "..." +
                         "\nSetting telemetry to: disabled\n"
                         "Configuration saved to: " +
                         path.string() + "\n");
    EXPECT_EQ(r.err, "");
    auto requests = dashboard.requests();
    // Must stop the test on failure, as the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/health");

    auto saved = AgentConfig::load(path);
    ASSERT_TRUE(saved.ok());
    // Starts from a default AgentConfig and is compared as a whole, so a field not set below must
    // still have its default after the save.
    AgentConfig expected;
    expected.dashboard_url = url;  // trailing "/" kept
    expected.api_key = kKey;
    expected.telemetry_enabled = false;
    expected.agent_id = "agent-1";
    expected.agent_key = "ak";
    expected.machine_id = "m";
    expected.bandwidth_limit_mbps = 10;
    expected.log_level = "info";
    expected.app_version = "0.3.0";
    EXPECT_EQ(*saved, expected);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Telemetry on, alone; no option at all rewrites the file as loaded.
    auto on = configure_with({.enable_telemetry = true, .config = path});
    // The file holds a dashboard URL, yet there is no reachability check: that runs only when the
    // URL is given as an option.
    EXPECT_EQ(on.out, "Setting telemetry to: enabled\nConfiguration saved to: " + path.string() + "\n");
    EXPECT_TRUE(AgentConfig::load(path)->telemetry_enabled.value_or(false));
    // These bytes were written by configure itself, so the comparison sets one save against the
    // next and not against hand-written text.
    const std::string before = test::read_file(path);
    auto none = configure_with({.config = path});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.out, "Configuration saved to: " + path.string() + "\n");
    EXPECT_EQ(test::read_file(path), before);
}

// The path comes from the command line and is printed back: escaped, as every outside value.
TEST(ConfigureCommand, SavedPathIsPrintedEscaped) {
    TempDir dir;
    // The folder's name on disk holds a real ESC byte; only the printed form is escaped.
    const auto folder = dir / "conf\x1b[2J";
    std::filesystem::create_directories(folder);
    auto path = folder / "config.toml";
    test::write_file(path, valid_file());
    auto r = configure_with({.config = path});
    ASSERT_TRUE(r.ok) << r.error;
    // Only the end is compared because valid_file() has no dashboard_url, so a warning is printed
    // ahead of this line. The expected path is built from the escaped spelling and names nothing
    // on disk.
    EXPECT_TRUE(r.out.ends_with("\nConfiguration saved to: " + (dir / "conf\\u{1b}[2J/config.toml").string() + "\n"))
        << r.out;
}

// A failed check is a warning, not an error, so an agent can be configured while its dashboard is
// down.
TEST(ConfigureCommand, UnreachableDashboardWarnsAndStillSaves) {
    TempDir dir;
    auto path = dir / "config.toml";
    test::write_file(path, valid_file());
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    auto r = configure_with({.dashboard_url = url, .config = path});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "Setting dashboard URL to: " + url +
                         "\nChecking dashboard reachability...\nConfiguration saved to: " + path.string() + "\n");
    // The reason after this prefix comes from the system and is not pinned down. The prefix, the
    // second line and the count of two newlines together fix the shape of the warning.
    EXPECT_EQ(r.err.rfind("Warning: Dashboard reachability check failed: Failed to connect to dashboard: ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("\nThe URL will be saved, but the agent may not be able to connect.\n"), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
    EXPECT_EQ(AgentConfig::load(path)->dashboard_url, url);
}

// Checks both points of refusal: when the file is loaded, before any option is applied, and when
// the changed settings are validated, after their lines have been printed.
TEST(ConfigureCommand, ValidationFailuresWriteNothing) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::closed_port());
    struct Case {
        const char* name;
        std::optional<std::string> file;
        CliCommand::Configure options;
        std::string out;
        std::string err_tail;  // standard error after any reachability warning
        std::string error;
    };
    // With another scheme the reachability check runs first and warns, and only then does
    // validation reject the URL. Where the loaded file is at fault, out is empty although options
    // are given, and the heading reads "Current configuration has validation errors" instead of
    // "Configuration validation failed".
    const std::vector<Case> cases = {
        {"another scheme",
         valid_file(),
         {.dashboard_url = "ftp://" + closed},
         "Setting dashboard URL to: ftp://" + closed + "\nChecking dashboard reachability...\n",
         "The URL will be saved, but the agent may not be able to connect.\n"
         "\nConfiguration validation failed:\n  - dashboard_url must start with http:// or https://\n",
         "Error: \"Configuration validation failed. Please fix the errors above and try again.\""},
        {"no option and no file",
         std::nullopt,
         {},
         "",
         "\nConfiguration validation failed:\n  - api_key is required and must be at least 16 characters\n"
         "\nWarnings:\n  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
         "  - log_level is not set, using default (info)\n",
         "Error: \"Configuration validation failed. Please fix the errors above and try again.\""},
        {"loaded file fails validation",
         std::string("app_version = \"0.3.0\"\napi_key = \"") + kKey +
             "\"\ndashboard_url = \"https://d.test\"\nlog_level = \"loud\"\n",
         {.api_key = kKey, .enable_telemetry = true},
         "",
         "Current configuration has validation errors:\n"
         "  - log_level must be one of: error, warn, info, debug, trace\n"
         "\nWarnings:\n  - bandwidth_limit_mbps is not set, using default (unlimited)\n",
         kBadLoad},
        {"loaded file not TOML", "app_version = \n", {.api_key = kKey}, "", "", "Error: ParseError("},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "config.toml";
        if (c.file) test::write_file(path, *c.file);
        // Copied because the table is const and the path is known only once this case's folder
        // exists.
        auto options = c.options;
        options.config = path;
        auto r = configure_with(options);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // Guards the subtraction below: with a shorter err the unsigned difference would wrap
        // round and substr would throw.
        ASSERT_GE(r.err.size(), c.err_tail.size()) << c.name;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << c.name << "\n" << r.err;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
        // A refusal must leave the old bytes in place, or no file where there was none.
        if (c.file) {
            EXPECT_EQ(test::read_file(path), *c.file) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
    }
}

TEST(ConfigureCommand, WarningsOfAValidResultGoToStandardOutput) {
    TempDir dir;
    auto path = dir / "sub/config.toml";  // the parent folder is created
    // Sixteen characters meet the minimum length, but the key has neither known prefix, which
    // earns a warning and not an error. It is longer than eight, so its first four characters are
    // shown.
    auto r = configure_with({.api_key = "0123456789abcdef", .config = path});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out,
              "Setting API key: 0123...\n\nWarnings:\n"
              "  - api_key format is unusual (expected " VYN_API_KEY_PREFIX_1 " or " VYN_API_KEY_PREFIX_2
              " prefix)\n"
              "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
              "  - log_level is not set, using default (info)\n"
              "Configuration saved to: " +
                  path.string() + "\n");
    EXPECT_EQ(r.err, "");
    // No URL was given, so this one comes from the defaults used when there is no file. It was
    // written out by the save: a file without the key would load with no URL at all.
    EXPECT_EQ(AgentConfig::load(path)->dashboard_url, std::optional<std::string>(VYN_DEFAULT_DASHBOARD_URL));
}

}  // namespace
}  // namespace vyn::cli
