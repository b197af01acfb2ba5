// The real binary: streams, exit statuses, configuration reports and the jobs state subcommands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/child_process.hpp"
#include "support/cli_runner.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::run_cli;
using test::TempDir;
using test::without_log_lines;

// Runs the built command-line program as a child process and compares its exit status, standard
// output and standard error with fixed texts. The tests work in temporary folders that serve as
// the home, fill them beforehand with a configuration, an old file or an obstacle, and inspect
// them afterwards. Whether agent.db exists there tells how far a command got before it failed.
// Status 2 stands for a wrong command line and 1 for a command that was understood but failed.
TEST(CliBinary, HelpUsageErrorsAndStatuses) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        std::string fragment;
    };
    // The last case is a correct command line whose PID file is a folder, so reading it fails with
    // EISDIR and the status is 1, not the 2 of a usage error.
    const std::vector<Case> cases = {
        {{}, 2, false, "Usage: vyn-agent-cli <COMMAND>"},
        {{"--help"}, 0, true, "Commands:"},
        {{"help", "jobs"}, 0, true, "run-now"},
        {{"jobs"}, 2, false, "Usage: vyn-agent-cli jobs <COMMAND>"},
        {{"statsu"}, 2, false, "tip: a similar subcommand exists: 'status'"},
        {{"jobs", "list", "--limit", "3"}, 2, false, "--limit"},
        {{"stop", "--pid-file", home.path().string()},
         1,
         false,
         "Error: \"Failed to read PID file: Is a directory (os error 21)\""},
    };
    for (const auto& c : cases) {
        auto r = run_cli(home.path(), c.args);
        EXPECT_EQ(r.exit_code, c.status) << testing::PrintToString(c.args) << r.err;
        const std::string& text = c.on_stdout ? r.out : r.err;
        EXPECT_NE(text.find(c.fragment), std::string::npos) << testing::PrintToString(c.args) << "\n" << text;
        EXPECT_TRUE((c.on_stdout ? r.err : r.out).empty()) << testing::PrintToString(c.args);
    }
}

// Output that cannot be delivered (a full disk, a reader that went away) fails the command, which would
// otherwise report success for a result nobody received.
TEST(CliBinary, OutputThatCannotBeWrittenFailsTheCommand) {
    struct Case {
        const char* what;
        std::string redirect;  // a shell line around the command, "$@", that leaves its status in "$STATUS"
        std::string error;
    };
    // /dev/full refuses writes with ENOSPC. In the second case true exits at once while the
    // command waits 0.3 seconds, so the pipe has no reader left when it writes and the write fails
    // with EPIPE.
    const std::vector<Case> cases = {
        {"full disk", "\"$@\" > /dev/full; echo $? > \"$STATUS\"", "No space left on device (os error 28)"},
        {"reader gone", "{ sleep 0.3; \"$@\"; echo $? > \"$STATUS\"; } | true", "Broken pipe (os error 32)"},
    };
    const std::vector<std::vector<std::string>> commands = {{"--help"}, {"status"}, {"jobs", "list"}};
    for (const auto& c : cases) {
        for (const auto& args : commands) {
            TempDir home;
            // The outer env gives the shell STATUS. The sh after the script fills $0, so "$@"
            // begins at the inner env, whose -i clears the environment down to the four variables
            // listed before the binary.
            std::vector<std::string> argv = {"env",
                                             "STATUS=" + (home / "status").string(),
                                             "sh",
                                             "-c",
                                             c.redirect,
                                             "sh",
                                             "env",
                                             "-i",
                                             "PATH=/usr/bin:/bin",
                                             "HOME=" + home.path().string(),
                                             "XDG_CONFIG_HOME=" + home.path().string(),
                                             "NO_COLOR=1",
                                             VYN_CLI_BINARY};
            argv.insert(argv.end(), args.begin(), args.end());
            test::ChildProcess run(argv, home / "err.log");
            const std::string what = std::string(c.what) + " " + testing::PrintToString(args);
            // This is the status of the shell, which ends with echo or true and so is 0 even when
            // the command fails; the command's own status is read from the file below.
            EXPECT_EQ(run.wait_exit(std::chrono::seconds(20)), 0) << what;
            EXPECT_EQ(test::read_file(home / "status"), "1\n") << what;
            EXPECT_EQ(test::read_file(home / "err.log"), "Error: \"Failed to write output: " + c.error + "\"\n")
                << what;
        }
    }
}

// Rewrites one config.toml three times: key missing, key and optional settings missing, and text
// that does not parse. The database would be created in the same folder, so its absence shows that
// the check came first.
TEST(CliBinary, ConfigurationFailuresAreReportedBeforeTheDatabaseIsTouched) {
    TempDir home;
    auto config = home / "vyn-agent/config.toml";
    std::filesystem::create_directories(config.parent_path());

    test::write_file(config,
                     "app_version = \"0.3.0\"\nlog_level = \"info\"\nbandwidth_limit_mbps = 5\n"
                     "dashboard_url = \"https://d.test\"\n");
    auto invalid = run_cli(home.path(), {"jobs", "list"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err,
              "Configuration validation failed:\n"
              "  - api_key is required and must be at least 16 characters\n"
              "Error: ValidationErrors { errors: [InvalidApiKey], warnings: [] }\n");
    EXPECT_FALSE(std::filesystem::exists(home / "vyn-agent/agent.db"));

    // With the three optional settings gone too, each adds a warning to the readable part and a
    // name to the final debug line, while the error stays the same.
    test::write_file(config, "app_version = \"0.3.0\"\n");
    auto with_warnings = run_cli(home.path(), {"jobs", "list"});
    EXPECT_EQ(with_warnings.err,
              "Configuration validation failed:\n"
              "  - api_key is required and must be at least 16 characters\n"
              "\nWarnings:\n"
              "  - dashboard_url is not set, using default (" VYN_DEFAULT_DASHBOARD_URL
              ")\n"
              "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
              "  - log_level is not set, using default (info)\n"
              "Error: ValidationErrors { errors: [InvalidApiKey], warnings: [DashboardUrlNotSet, "
              "BandwidthLimitNotSet, LogLevelNotSet] }\n");

    test::write_file(config, "app_version = \n");
    auto unparsable = run_cli(home.path(), {"jobs", "list"});
    EXPECT_EQ(unparsable.exit_code, 1);
    // Just the start is compared, as the rest is the parser's own wording; the newline count then
    // requires the whole report to fit on one line.
    EXPECT_EQ(unparsable.err.rfind("Error: ParseError(\"", 0), 0u) << unparsable.err;
    EXPECT_EQ(std::count(unparsable.err.begin(), unparsable.err.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(home / "vyn-agent/agent.db"));
}

TEST(CliBinary, ConfigurationFifoFailsPromptly) {
    TempDir home;
    const auto fifo = home / "config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. The 5-second limit is
    // half the releaser's 10, so a command that waited to be released would miss it.
    test::PipeReleaser release(fifo, std::chrono::seconds(10));
    const auto begin = std::chrono::steady_clock::now();
    auto r = run_cli(home.path(), {"jobs", "list", "--config", fifo.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: ReadError(\"not a regular file\")\n");
    EXPECT_FALSE(std::filesystem::exists(home / "vyn-agent/agent.db"));
}

TEST(CliBinary, DatabaseFolderBlockedByAFile) {
    TempDir home;
    // A plain file takes the name of the folder that holds the database, so the folder cannot be
    // made and the system's ENOTDIR comes through.
    test::write_file(home / "vyn-agent", "not a folder");
    auto r = run_cli(home.path(), {"jobs", "list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }\n");
}

// An id with no job is an error for enable but not for delete, which succeeds and prints its usual
// line. Log lines share standard output with the results, so they are stripped before the exact
// comparisons.
TEST(CliBinary, JobStateSubcommands) {
    TempDir home;
    auto list = run_cli(home.path(), {"jobs", "list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(without_log_lines(list.out), "No scheduled jobs found.\n");
    EXPECT_NE(list.out.find("INFO vyn_agent::db: Opening database connection at"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home / "vyn-agent/agent.db"));

    // The quote in the id shows that text from the command line is escaped within the quoted
    // error.
    auto missing = run_cli(home.path(), {"jobs", "enable", "--id", "no\"pe"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: \"Job no\\\"pe not found\"\n");
    auto del = run_cli(home.path(), {"jobs", "delete", "--id", "ghost"});
    EXPECT_EQ(del.exit_code, 0);
    EXPECT_EQ(without_log_lines(del.out), "Job ghost deleted.\n");
}

// A write past the file-size limit (`ulimit -f`) fails the command with the system's text instead of
// killing it with SIGXFSZ: the temporary file beside the target is removed and the old file stays whole.
TEST(CliBinary, FileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
    struct Case {
        const char* what;
        std::string target;  // inside home
        std::string old_text;
        std::vector<std::string> args;
    };
    const std::string key = VYN_API_KEY_PREFIX_2 "abcdefghijklmnop";
    const std::vector<Case> cases = {
        {"configure", "vyn-agent/config.toml", "app_version = \"0.3.0\"\napi_key = \"" + key + "\"\n",
         {"configure", "--api-key", key, "--dashboard-url", "https://dashboard.example.test"}},
        {"service install", "systemd/user/vyn-agent.service", "[Unit]\nDescription=older\n",
         {"service", "install", "--user"}},
    };
    for (const auto& c : cases) {
        TempDir home;
        const auto target = home / c.target;
        std::filesystem::create_directories(target.parent_path());
        test::write_file(target, c.old_text);
        // prlimit leaves the signal's disposition as it finds it (the default), as a shell's ulimit does.
        ProcessSpec proc;
        proc.program = "prlimit";
        // prlimit counts this limit in bytes, and both new files are longer than 32, so neither
        // can be written whole.
        proc.args = {"--fsize=32", "--", VYN_CLI_BINARY};
        proc.args.insert(proc.args.end(), c.args.begin(), c.args.end());
        proc.env = {{"HOME", home.path().string()},
                    {"XDG_CONFIG_HOME", home.path().string()},
                    {"NO_COLOR", "1"},
                    {"PATH", (home / "no-systemctl").string() + ":/usr/bin:/bin"}};
        auto r = run_process(proc);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->exit_code, 1) << c.what << "\n" << r->err;
        EXPECT_NE(r->err.find("File too large"), std::string::npos) << c.what << "\n" << r->err;
        EXPECT_EQ(test::read_file(target), c.old_text) << c.what;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        // The target must be the sole entry; a temporary file left behind would add a second name.
        EXPECT_EQ(names, std::vector<std::string>{target.filename().string()}) << c.what;
    }
}

}  // namespace
}  // namespace vyn
