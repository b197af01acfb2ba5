// `start` through the real binary against the stand-in dashboard: registration, the PID and lock
// files, heartbeats, the graceful shutdown on SIGINT and SIGTERM, and what the cron scheduler and the
// server sync do around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/agent_config.hpp"
#include "dashboard/client.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "support/child_process.hpp"
#include "support/cli_runner.hpp"
#include "support/eventually.hpp"
#include "support/special_files.hpp"
#include "support/ssh_server.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::RecordedRequest;
using test::StandInReply;
using test::TempDir;

constexpr const char* kApiKey = "vyn_lk_0123456789abcdef";
constexpr const char* kAgentKey = "vyn_ak_agent-key-7";
constexpr size_t kGiB = size_t{1} << 30;

fs::path agent_dir(const TempDir& home) {
    return home / "vyn-agent";
}

void write_config(const TempDir& home, const std::string& dashboard_url,
                  const std::optional<std::string>& agent_id = std::nullopt,
                  const std::optional<std::string>& agent_key = std::nullopt) {
    AgentConfig config = AgentConfig::defaults();
    config.dashboard_url = dashboard_url;
    config.api_key = kApiKey;
    config.agent_id = agent_id;
    config.agent_key = agent_key;
    fs::create_directories(agent_dir(home));
    ASSERT_TRUE(config.save(agent_dir(home) / "config.toml").ok());
}

// The binary with a private, minimal environment; standard output and error go to home/agent.log.
ChildProcess start_agent(const TempDir& home, const std::vector<std::string>& args = {},
                         const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {"env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + home.path().string(),
                                     "XDG_CONFIG_HOME=" + home.path().string(),
                                     "NO_COLOR=1",
                                     "no_proxy=127.0.0.1,localhost"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(VYN_CLI_BINARY);
    argv.push_back("start");
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, home / "agent.log");
}

std::string agent_log(const TempDir& home) {
    return test::read_file(home / "agent.log");
}

bool logged(const TempDir& home, const std::string& fragment) {
    return agent_log(home).find(fragment) != std::string::npos;
}

void expect_in_order(const std::string& log, const std::vector<std::string>& fragments) {
    size_t from = 0;
    for (const auto& f : fragments) {
        size_t found = log.find(f, from);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << f << "\n" << log;
        from = found + f.size();
    }
}

// A dashboard that registers the agent, accepts heartbeats and lists no jobs.
void script_dashboard(test::StandInDashboard& dash, std::chrono::milliseconds register_delay = 0ms) {
    dash.reply_with([register_delay](const RecordedRequest& r) {
        if (r.path == "/api/agents/register") {
            std::this_thread::sleep_for(register_delay);
            return test::registered_reply("agent-7", kAgentKey);
        }
        if (r.path == "/api/agents/heartbeat") return StandInReply::with(200, R"({"success":true})");
        if (r.path.starts_with("/api/jobs/agent/")) {
            return StandInReply::with(200, R"({"success":true,"data":{"jobs":[]}})");
        }
        return StandInReply::with(404, "");
    });
}

std::string host() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    return name;
}

const std::vector<std::string> kShutdownSteps = {
    "INFO vyn_agent_cli: Step 1: Initiating graceful shutdown",
    "INFO vyn_agent::core::queue: Initiating graceful shutdown",
    "INFO vyn_agent_cli: Step 2: Stopping background tasks",
    "INFO vyn_agent_cli: Step 3: Transfer status before shutdown wait:",
    "INFO vyn_agent_cli:   - Completed: 0",
    "INFO vyn_agent_cli:   - Running: 0 (will wait for completion)",
    "INFO vyn_agent_cli:   - Pending (queued/paused): 0 (will not start)",
    "INFO vyn_agent_cli:   - Failed: 0",
    "INFO vyn_agent_cli: Step 4: Waiting for running transfers to complete (timeout: 60s)",
    "INFO vyn_agent_cli: Step 5: Final transfer status after shutdown wait:",
    "INFO vyn_agent_cli:   - Completed: 0",
    "INFO vyn_agent_cli:   - Still running: 0 (timed out)",
    "INFO vyn_agent_cli:   - Pending (not started): 0",
    "INFO vyn_agent_cli:   - Failed: 0",
    "INFO vyn_agent_cli: All running transfers completed before shutdown timeout",
};

// Registration under --dashboard-url, the saved identity, the PID file, no beat at the start, then SIGTERM:
// the five steps, the offline beat under the new key, the PID file removed, status 0.
TEST(AgentBinary, RegistersBeatsAndShutsDownOnSigterm) {
    TempDir home;
    test::StandInDashboard dash;
    script_dashboard(dash);
    // The option's URL is used for this run and saved with the new identity.
    write_config(home, "http://127.0.0.1:" + std::to_string(test::closed_port()));
    ChildProcess agent = start_agent(home, {"--dashboard-url", dash.url()});
    ASSERT_TRUE(eventually([&] { return logged(home, "Press Ctrl+C to stop."); })) << agent_log(home);

    auto registrations = dash.requests_to("/api/agents/register");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].method, "POST");
    EXPECT_EQ(registrations[0].body, std::string(R"({"customerIdentifier":")") + kApiKey + R"(","hostname":")" +
                                         host() + R"(","os":"linux","version":"0.3.0"})");
    EXPECT_FALSE(registrations[0].header("X-API-Key"));
    EXPECT_EQ(registrations[0].header("Content-Type"), "application/json");

    auto saved = AgentConfig::load(agent_dir(home) / "config.toml");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->agent_id, "agent-7");
    EXPECT_EQ(saved->agent_key, kAgentKey);
    EXPECT_EQ(saved->dashboard_url, dash.url());
    struct stat st {};
    ASSERT_EQ(stat((agent_dir(home) / "config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(agent_dir(home) / "vyn-agent.pid"), std::to_string(agent.pid()) + "\n");
    EXPECT_EQ(test::without_log_lines(agent_log(home)),
              "Vyn Agent started (agent_id=agent-7). Press Ctrl+C to stop.\n");

    // No beat at the start: the first one comes a period later (AgentStartIt shows it on its own clock).
    EXPECT_TRUE(dash.requests_to("/api/agents/heartbeat").empty());

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(20s), 0) << agent_log(home);
    const std::string log = agent_log(home);
    std::vector<std::string> expected = {"INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown"};
    expected.insert(expected.end(), kShutdownSteps.begin(), kShutdownSteps.begin() + 3);
    expected.push_back("INFO vyn_agent_cli: Stopping heartbeat task");
    expected.push_back("INFO vyn_agent_cli: Stopping server sync task");
    expected.insert(expected.end(), kShutdownSteps.begin() + 3, kShutdownSteps.end());
    expected.push_back("INFO vyn_agent_cli: Removed PID file " + (agent_dir(home) / "vyn-agent.pid").string());
    expect_in_order(log, expected);
    auto beats = dash.requests_to("/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].body,
              R"({"agentId":"agent-7","hostname":")" + host() + R"(","status":"offline","version":"0.3.0"})");
    EXPECT_EQ(beats[0].header("X-API-Key"), kAgentKey);
    EXPECT_FALSE(fs::exists(agent_dir(home) / "vyn-agent.pid"));
    EXPECT_EQ(test::without_log_lines(log),
              "Vyn Agent started (agent_id=agent-7). Press Ctrl+C to stop.\nAgent stopped.\n");
}

// A stored identity is used as it is; --daemon only prints its two notices; a second agent on the
// same folder is refused while the first runs; SIGINT shuts the first down.
TEST(AgentBinary, StoredIdentityDaemonNoticesSecondAgentAndSigint) {
    TempDir home;
    test::StandInDashboard dash;
    script_dashboard(dash);
    write_config(home, dash.url(), "agent-stored", kAgentKey);
    ChildProcess agent = start_agent(home, {"--daemon"});
    ASSERT_TRUE(eventually([&] { return logged(home, "Press Ctrl+C to stop."); })) << agent_log(home);
    EXPECT_TRUE(dash.requests_to("/api/agents/register").empty());

    auto second = test::run_cli(home.path(), {"start"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "Error: \"Another agent is already running (PID " + std::to_string(agent.pid()) + ") for " +
                              agent_dir(home).string() + "\"\n");
    EXPECT_EQ(test::read_file(agent_dir(home) / "vyn-agent.pid"), std::to_string(agent.pid()) + "\n");

    const pid_t pid = agent.pid();
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(20s), 0) << agent_log(home);
    const std::string log = agent_log(home);
    expect_in_order(log,
                    {"INFO vyn_agent_cli: Using existing agent_id: agent-stored (key stored)",
                     "INFO vyn_agent_cli: Wrote PID " + std::to_string(pid), "Starting Vyn Agent in background...\n",
                     "Daemon mode not yet implemented. Running in foreground.\n",
                     "Vyn Agent started (agent_id=agent-stored). Press Ctrl+C to stop.\n",
                     "INFO vyn_agent_cli: Received SIGINT (Ctrl+C), initiating graceful shutdown",
                     "INFO vyn_agent_cli: Stopping server sync task", "Agent stopped.\n"});
    auto beats = dash.requests_to("/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].body,
              R"({"agentId":"agent-stored","hostname":")" + host() + R"(","status":"offline","version":"0.3.0"})");
    EXPECT_FALSE(fs::exists(agent_dir(home) / "vyn-agent.pid"));
}

// Runs that end unregistered, and a signal that comes while registration is still under way: it is
// kept and starts the shutdown once the agent has started.
TEST(AgentBinary, UnregisteredRunsAndSignalDuringRegistration) {
    struct Case {
        const char* what;
        int status;  // registration reply; 0: the stored identity has an empty key
        bool signal_during_registration;
        std::string warn;  // the start of the registration WARN line, "" for none
        bool no_libcurl = false;
        size_t reply_bytes = 0;  // a streamed registration reply of this size
    };
    const std::vector<Case> cases = {
        {"refused", 500, false,
         "WARN vyn_agent_cli: Registration failed (running without heartbeat): Registration failed: 500 Internal "
         "Server Error - boom\n"},
        {"no key in the reply", 200, false,
         "WARN vyn_agent_cli: Registration failed (running without heartbeat): No apiKey in registration response\n"},
        {"empty stored key", 0, false, ""},
        {"signal during registration", 201, true, ""},
        {"libcurl cannot be loaded", 200, false,
         "WARN vyn_agent_cli: Registration failed (running without heartbeat): Registration request failed: "
         "libcurl could not be loaded: ",
         true},
        {"reply of 1 GiB", 200, false,
         "WARN vyn_agent_cli: Registration failed (running without heartbeat): Failed to parse registration "
         "response: reply larger than 32 MiB\n",
         false, kGiB},
    };
    for (const auto& c : cases) {
        TempDir home;
        test::StandInDashboard dash;
        if (c.status == 201) {
            script_dashboard(dash, 1500ms);
        } else {
            dash.reply_with([&c](const RecordedRequest& r) {
                if (r.path != "/api/agents/register") return StandInReply::with(200, "{}");
                if (c.reply_bytes > 0) {
                    StandInReply reply;
                    reply.generated_bytes = c.reply_bytes;
                    return reply;
                }
                return c.status == 500 ? StandInReply::with(500, "boom")
                                       : StandInReply::with(200, R"({"data":{"agent":{"id":"a"},"apiKey":" "}})");
            });
        }
        if (c.status == 0) {
            write_config(home, dash.url(), "agent-9", "");
        } else {
            write_config(home, dash.url());
        }
        const std::string config_before = test::read_file(agent_dir(home) / "config.toml");
        std::map<std::string, std::string> env;
        if (c.no_libcurl) {
            // A library without curl's functions, found first under libcurl's name.
            fs::create_directories(home / "lib");
            fs::copy_file("/usr/lib/x86_64-linux-gnu/libuuid.so.1", home / "lib/libcurl.so.4");
            env["LD_LIBRARY_PATH"] = (home / "lib").string();
        }
        ChildProcess agent = start_agent(home, {}, env);
        if (c.signal_during_registration) {
            ASSERT_TRUE(eventually([&] { return !dash.requests_to("/api/agents/register").empty(); })) << c.what;
            agent.signal(SIGINT);
        } else {
            ASSERT_TRUE(eventually([&] { return logged(home, "Press Ctrl+C to stop."); })) << c.what;
            agent.signal(SIGINT);
        }
        ASSERT_EQ(agent.wait_exit(20s), 0) << c.what << "\n" << agent_log(home);
        const std::string log = agent_log(home);
        if (c.signal_during_registration) {
            expect_in_order(log, {"INFO vyn_agent_cli: Agent registered: agent_id=agent-7",
                                  "Vyn Agent started (agent_id=agent-7). Press Ctrl+C to stop.\n",
                                  "INFO vyn_agent_cli: Received SIGINT (Ctrl+C), initiating graceful shutdown",
                                  "Agent stopped.\n"});
            continue;
        }
        if (!c.warn.empty()) {
            EXPECT_NE(log.find(c.warn), std::string::npos) << c.what << "\n" << log;
        }
        EXPECT_EQ(test::without_log_lines(log),
                  "Vyn Agent started (unregistered). Press Ctrl+C to stop.\nAgent stopped.\n")
            << c.what;
        EXPECT_EQ(log.find("Stopping heartbeat task"), std::string::npos) << c.what;
        EXPECT_TRUE(dash.requests_to("/api/agents/heartbeat").empty()) << c.what;
        EXPECT_EQ(test::read_file(agent_dir(home) / "config.toml"), config_before) << c.what;
        EXPECT_EQ(dash.requests_to("/api/agents/register").size(), c.status == 0 || c.no_libcurl ? 0u : 1u) << c.what;
        if (c.reply_bytes > 0) {
            // The agent stopped taking the reply soon after 32 MiB.
            EXPECT_TRUE(eventually([&] { return dash.generated_bodies_ended() == 1; })) << c.what;
            EXPECT_LT(dash.generated_bytes_sent(), size_t{64} << 20) << c.what;
        }
    }
}

// Signals nobody means as a stop leave the agent running; SIGHUP (a closed terminal) shuts it down as
// SIGTERM does, and a second one is ignored.
TEST(AgentBinary, HangupShutsDownAndStraySignalsAreIgnored) {
    TempDir home;
    test::StandInDashboard dash;
    script_dashboard(dash);
    write_config(home, dash.url(), "agent-stored", kAgentKey);
    ChildProcess agent = start_agent(home);
    ASSERT_TRUE(eventually([&] { return logged(home, "Press Ctrl+C to stop."); })) << agent_log(home);
    for (int stray : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) agent.signal(stray);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(agent.running()) << agent_log(home);
    agent.signal(SIGHUP);
    agent.signal(SIGHUP);
    ASSERT_EQ(agent.wait_exit(20s), 0) << agent_log(home);
    const std::string log = agent_log(home);
    std::vector<std::string> expected = {"INFO vyn_agent_cli: Received SIGHUP, initiating graceful shutdown"};
    expected.insert(expected.end(), kShutdownSteps.begin(), kShutdownSteps.end());
    expected.push_back("Agent stopped.\n");
    expect_in_order(log, expected);
    EXPECT_EQ(log.find("Received", log.find("Received") + 1), std::string::npos) << log;
    auto beats = dash.requests_to("/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_NE(beats[0].body.find(R"("status":"offline")"), std::string::npos);
    EXPECT_FALSE(fs::exists(agent_dir(home) / "vyn-agent.pid"));
}

// A reader of the agent's output that goes away (`start | head -c 100`) costs the agent its lines only: it
// registers, runs on, and shuts down normally with status 0.
TEST(AgentBinary, OutputReaderGoneCostsOnlyLines) {
    TempDir home;
    test::StandInDashboard dash;
    script_dashboard(dash, 500ms);
    write_config(home, dash.url());
    const fs::path status = home / "agent-status";
    ChildProcess pipeline(
        {"sh", "-c", "{ \"$@\"; echo $? > " + status.string() + "; } | head -c 100", "sh", "env", "-i",
         "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string(), "NO_COLOR=1",
         "no_proxy=127.0.0.1,localhost", VYN_CLI_BINARY, "start"},
        home / "head.log");
    const fs::path pid_file = agent_dir(home) / "vyn-agent.pid";
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 10s));
    const pid_t pid = std::stoi(test::read_file(pid_file));
    // head has long gone: the lines written since went nowhere.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(test::read_file(home / "head.log").size(), 100u);
    ASSERT_EQ(::kill(pid, 0), 0) << "the agent ended when its output went away";
    auto saved = AgentConfig::load(agent_dir(home) / "config.toml");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->agent_id, "agent-7");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(pipeline.wait_exit(20s), 0);
    EXPECT_EQ(test::read_file(status), "0\n") << test::read_file(home / "head.log");
    auto beats = dash.requests_to("/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_NE(beats[0].body.find(R"("status":"offline")"), std::string::npos);
    EXPECT_FALSE(fs::exists(pid_file));
}

TEST(AgentBinary, WithoutApiKeyNothingIsCreated) {
    TempDir home;
    ChildProcess agent = start_agent(home);
    EXPECT_EQ(agent.wait_exit(20s), 1);
    EXPECT_EQ(agent_log(home), "Error: No API key configured. Run: ./vyn-agent-cli configure --api-key YOUR_KEY\n");
    EXPECT_FALSE(fs::exists(agent_dir(home)));
}

// Stores an enabled local copy that runs every minute and has never been scheduled (an empty next_run_at,
// as an imported job has), so the first poll runs it; jobs created later come first in a poll.
void store_copy_job(const TempDir& home, const std::string& id, const std::string& name, const std::string& created_at,
                    const fs::path& source, const fs::path& destination, uint32_t max_bandwidth_mbps = 0) {
    auto db = Database::open(agent_dir(home) / "agent.db");
    ASSERT_TRUE(db.ok()) << db.error();
    ScheduledJob job;
    job.id = id;
    job.name = name;
    job.schedule = "* * * * *";
    job.source = source.string();
    job.destination = destination.string();
    job.protocol = "local";
    job.enabled = true;
    job.created_at = created_at;
    job.max_bandwidth_mbps = max_bandwidth_mbps;
    ASSERT_TRUE(JobStore(db->connection()).save_job(job).ok());
}

bool has_entries(const fs::path& dir) {
    std::error_code ec;
    return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

// A scheduled transfer that outlasts the shutdown timeout: the two warnings, then it is cancelled
// and leaves no temporary file behind.
TEST(AgentBinary, TransferOutlastingTheTimeoutIsCutWithoutLeftovers) {
    TempDir home;
    write_config(home, "http://127.0.0.1:" + std::to_string(test::closed_port()));
    fs::create_directories(home / "in");
    fs::create_directories(home / "out");
    test::write_file(home / "in/data.bin", std::string(3 << 20, 'x'));
    store_copy_job(home, "6f1c2d3e-0000-4000-8000-000000000001", "slow", "2026-01-01T00:00:00Z", home / "in/data.bin",
                   home / "out/data.bin", 1);
    ChildProcess agent = start_agent(home, {}, {{"VYN_SHUTDOWN_TIMEOUT_SECS", "+1"}});
    ASSERT_TRUE(eventually([&] { return has_entries(home / "out"); })) << agent_log(home);
    agent.signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(agent.wait_exit(20s), 0) << agent_log(home);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s);
    expect_in_order(agent_log(home),
                    {"INFO vyn_agent_cli:   - Running: 1 (will wait for completion)",
                     "Step 4: Waiting for running transfers to complete (timeout: 1s)",
                     "INFO vyn_agent_cli:   - Still running: 1 (timed out)",
                     "WARN vyn_agent_cli: Shutdown timeout reached with 1 transfers still running",
                     "WARN vyn_agent_cli: These transfers will be interrupted by process exit", "Agent stopped.\n"});
    std::error_code ec;
    EXPECT_EQ(fs::directory_iterator(home / "out", ec), fs::directory_iterator());
}

// A registered agent whose offline beat is answered with a 1 GiB body: nobody reads it, so the agent takes it
// whole without holding it (its peak stays far below the body), no heartbeat fails and it shuts down as
// usual. (AgentStartIt shows the periodic beat answered the same way.)
TEST(AgentBinary, HeartbeatAnsweredWithOneGibIsNotHeld) {
    TempDir home;
    test::StandInDashboard dash;
    dash.reply_with([](const RecordedRequest& r) {
        if (r.path == "/api/agents/heartbeat") {
            StandInReply reply;
            reply.generated_bytes = kGiB;
            return reply;
        }
        if (r.path.starts_with("/api/jobs/agent/")) {
            return StandInReply::with(200, R"({"success":true,"data":{"jobs":[]}})");
        }
        return StandInReply::with(404, "");
    });
    write_config(home, dash.url(), "agent-7", kAgentKey);
    ChildProcess agent = start_agent(home);
    ASSERT_TRUE(eventually([&] { return logged(home, "Press Ctrl+C to stop."); })) << agent_log(home);

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(60s), 0) << agent_log(home);
    EXPECT_EQ(dash.generated_bodies_ended(), 1);
    EXPECT_EQ(dash.generated_bytes_sent(), kGiB);
    EXPECT_GT(agent.peak_memory_kib(), 0);
    EXPECT_LT(agent.peak_memory_kib(), 256 * 1024);
    const std::string log = agent_log(home);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    expect_in_order(log, {"INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown",
                          "INFO vyn_agent_cli: All running transfers completed before shutdown timeout",
                          "INFO vyn_agent_cli: Removed PID file"});
    EXPECT_EQ(test::without_log_lines(log),
              "Vyn Agent started (agent_id=agent-7). Press Ctrl+C to stop.\nAgent stopped.\n");
}

// Two jobs due in the same poll: the first is running when SIGTERM comes and is waited for; the second
// would start as soon as the first ends, during the shutdown wait, and must not.
TEST(AgentBinary, NoJobStartsOnceTheShutdownHasBegun) {
    TempDir home;
    write_config(home, "http://127.0.0.1:" + std::to_string(test::closed_port()));
    for (const char* dir : {"in", "out-slow", "out-next"}) fs::create_directories(home / dir);
    const std::string payload(3 << 20, 'x');  // about 3 s at the smallest limit, 1 MB/s
    test::write_file(home / "in/slow.bin", payload);
    test::write_file(home / "in/next.txt", "next");
    store_copy_job(home, "6f1c2d3e-0000-4000-8000-000000000002", "slow", "2026-01-02T00:00:00Z", home / "in/slow.bin",
                   home / "out-slow/slow.bin", 1);
    store_copy_job(home, "6f1c2d3e-0000-4000-8000-000000000003", "next", "2026-01-01T00:00:00Z", home / "in/next.txt",
                   home / "out-next/next.txt");
    ChildProcess agent = start_agent(home, {}, {{"VYN_SHUTDOWN_TIMEOUT_SECS", "30"}});
    ASSERT_TRUE(eventually([&] { return has_entries(home / "out-slow"); })) << agent_log(home);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(40s), 0) << agent_log(home);

    const std::string log = agent_log(home);
    expect_in_order(
        log, {"INFO vyn_agent_cli:   - Running: 1 (will wait for completion)",
              "INFO vyn_agent::jobs::cron_scheduler: Cron scheduler: job 'slow' completed: ",
              "INFO vyn_agent_cli:   - Still running: 0 (timed out)",
              "INFO vyn_agent_cli: All running transfers completed before shutdown timeout", "Agent stopped.\n"});
    EXPECT_EQ(test::read_file(home / "out-slow/slow.bin"), payload);
    EXPECT_EQ(log.find("job 'next'"), std::string::npos) << log;
    EXPECT_FALSE(has_entries(home / "out-next"));
}

// Cron jobs whose schedules have no occurrence after now: `jobs create` says so, and the agent never runs
// them, while a job with an empty next_run_at whose schedule goes on runs at the first poll.
TEST(AgentBinary, SchedulesWithoutOccurrencesNeverRun) {
    TempDir home;
    fs::create_directories(home / "in");
    test::write_file(home / "in/data.txt", "data");
    const std::vector<std::pair<std::string, std::string>> never = {{"past-year", "0 12 * * * 2025"},
                                                                    {"feb-31", "0 0 31 2 *"}};
    // Created before the configuration exists, so no dashboard is asked.
    for (const auto& [name, schedule] : never) {
        fs::create_directories(home / ("out-" + name));
        auto created = test::run_cli(
            home.path(), {"jobs", "create", "-n", name, "-s", (home / "in/data.txt").string(), "-d",
                          (home / ("out-" + name) / "data.txt").string(), "--schedule", schedule, "--enabled"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        const std::string out = test::without_log_lines(created.out);
        const auto id_at = out.find("created with ID: ");
        ASSERT_NE(id_at, std::string::npos) << out;
        EXPECT_EQ(out,
                  "Job '" + name + "' created with ID: " + out.substr(id_at + 17, 36) +
                      "\nMax retries: 3, Backoff: 1000ms\nNext run: none (the schedule has no occurrence after now)\n");
    }
    fs::create_directories(home / "out-control");
    store_copy_job(home, "6f1c2d3e-0000-4000-8000-000000000004", "control", "2026-01-01T00:00:00Z",
                   home / "in/data.txt", home / "out-control/data.txt");
    write_config(home, "http://127.0.0.1:" + std::to_string(test::closed_port()));

    ChildProcess agent = start_agent(home);
    // The first poll ran the control job; it judged the other two in the same pass.
    ASSERT_TRUE(eventually([&] { return logged(home, "Cron scheduler: job 'control' completed: "); }))
        << agent_log(home);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(20s), 0) << agent_log(home);
    const std::string log = agent_log(home);
    EXPECT_EQ(test::read_file(home / "out-control/data.txt"), "data");
    for (const auto& [name, schedule] : never) {
        EXPECT_EQ(log.find("job '" + name + "'"), std::string::npos) << log;
        EXPECT_FALSE(has_entries(home / ("out-" + name))) << name;
    }
}

// A dashboard one-shot SFTP download whose server stalls mid-transfer when SIGTERM comes: the shutdown
// cancels it, removes its temporary file and closes the dashboard's run as failed in one send.
TEST(AgentBinary, OneShotRunCutByTheShutdownIsReportedFailed) {
    test::SshServer server;
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    const fs::path remote = server.data_dir() / "big";
    test::write_file(remote, "");
    fs::resize_file(remote, 1ull << 30);  // sparse: costs no disk on the server's side
    ASSERT_EQ(::chown(remote.c_str(), server.user().uid, server.user().gid), 0);

    TempDir home;
    fs::create_directories(home / "dl");
    const nlohmann::json job = {{"id", "S1"},
                                {"name", "pull"},
                                {"schedule", "0 2 * * *"},
                                {"source", server.remote_path("big")},
                                {"destination", (home / "dl/big").string()},
                                {"protocol", "sftp"},
                                {"enabled", true},
                                {"oneShot", true},
                                {"host", "127.0.0.1"},
                                {"port", server.port()},
                                {"username", server.user().name},
                                {"password", server.user().password}};
    const std::string listing = nlohmann::json{{"success", true}, {"data", {{"jobs", {job}}}}}.dump();
    test::StandInDashboard dash;
    dash.reply_with([&listing](const RecordedRequest& r) {
        if (r.path == "/api/jobs/agent/agent-7") return StandInReply::with(200, listing);
        if (r.path == "/api/jobs/S1/runs") {
            return StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-1"}}})");
        }
        return StandInReply::with(200, R"({"success":true})");
    });
    write_config(home, dash.url(), "agent-7", kAgentKey);
    test::write_file(agent_dir(home) / "known_hosts", server.known_hosts_line() + "\n");

    ChildProcess agent = start_agent(home, {}, {{"VYN_SHUTDOWN_TIMEOUT_SECS", "1"}});
    // The first sync tick comes 30 s after the start.
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& name : test::temp_files_in(home / "dl")) {
                if (fs::file_size(home / "dl" / name, ec) > 0) return true;
            }
            return false;
        },
        60s))
        << agent_log(home);
    server.process().signal_tree(SIGSTOP);
    struct Resume {
        test::SshServer& server;
        ~Resume() { server.process().signal_tree(SIGCONT); }
    } resume{server};

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(20s), 0) << agent_log(home);
    const std::string log = agent_log(home);
    expect_in_order(
        log, {"INFO vyn_agent_cli: Server sync: executing oneShot job 'pull'",
              "INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown",
              "ERROR vyn_agent_cli: Server sync: oneShot job 'pull' failed: Transfer cancelled", "Agent stopped.\n"});
    auto reports = dash.requests_to("/api/jobs/S1/runs/R-1");
    ASSERT_EQ(reports.size(), 1u) << log;
    EXPECT_EQ(reports[0].method, "PATCH");
    EXPECT_EQ(reports[0].body, R"({"errorMessage":"Transfer cancelled","status":"failed"})");
    EXPECT_TRUE(test::temp_files_in(home / "dl").empty());
    EXPECT_FALSE(fs::exists(home / "dl/big"));

    // The job stays stored as the import left it.
    auto db = Database::open(agent_dir(home) / "agent.db");
    ASSERT_TRUE(db.ok()) << db.error();
    auto jobs = JobStore(db->connection()).list_jobs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->front().server_job_id, "S1");
    EXPECT_EQ(jobs->front().schedule, "oneshot");
    EXPECT_FALSE(jobs->front().last_run_at.has_value());
    EXPECT_FALSE(jobs->front().next_run_at.has_value());
}

// Two dashboard one-shot copies, "first" and "second": the first poll imports both, and the creation of the
// first one's run is never answered (a run the dashboard would only issue after the agent gave up on it).
// While the agent waits for it, another connection takes the database's write lock and SIGTERM comes.
class AgentBinaryOneShotsAtAStop : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_ / "in");
        fs::create_directories(home_ / "out");
        test::write_file(home_ / "in/a.txt", "first payload");
        test::write_file(home_ / "in/b.txt", "second payload");
        auto copy = [&](const std::string& id, const std::string& name, const std::string& file) {
            return nlohmann::json{{"id", id},
                                  {"name", name},
                                  {"schedule", "0 2 * * *"},
                                  {"source", (home_ / "in" / file).string()},
                                  {"destination", (home_ / "out" / file).string()},
                                  {"protocol", "local"},
                                  {"enabled", true},
                                  {"oneShot", true}};
        };
        listing_ = nlohmann::json{{"success", true},
                                  {"data", {{"jobs", {copy("S1", "first", "a.txt"), copy("S2", "second", "b.txt")}}}}}
                       .dump();
        dash_.reply_with([this, released = release_.released](const RecordedRequest& r) {
            if (r.path == "/api/jobs/agent/agent-7") return StandInReply::with(200, listing_);
            if (r.method == "POST" && r.path.ends_with("/runs")) {
                const int n = ++creations_;
                if (n == 1) released.wait();
                return StandInReply::with(201,
                                          R"({"success":true,"data":{"run":{"id":"R-)" + std::to_string(n) + R"("}}})");
            }
            return StandInReply::with(200, R"({"success":true})");
        });
        write_config(home_, dash_.url(), "agent-7", kAgentKey);
        agent_ = start_agent(home_);
        // The first sync tick comes 30 s after the start.
        ASSERT_TRUE(eventually([&] { return creations_ == 1; }, 60s)) << agent_log(home_);
    }

    // Takes the write lock, sends SIGTERM and gives the lock back `hold` after the signal, or once the agent
    // has ended when there is no `hold`. The agent ends with status 0; `took` is the time from the signal.
    void stop_with_the_database_locked(std::optional<std::chrono::milliseconds> hold,
                                       std::chrono::steady_clock::duration& took) {
        auto writer = open_plain_connection(db_path());
        ASSERT_TRUE(writer.ok()) << writer.error();
        ASSERT_TRUE(writer->execute("BEGIN IMMEDIATE").ok());
        agent_.signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        if (hold) {
            std::this_thread::sleep_until(signalled + *hold);
            ASSERT_TRUE(writer->execute("ROLLBACK").ok());
        }
        const int status = agent_.wait_exit(30s);
        took = std::chrono::steady_clock::now() - signalled;
        if (!hold) {
            ASSERT_TRUE(writer->execute("ROLLBACK").ok());
        }
        ASSERT_EQ(status, 0) << agent_log(home_);
        first_log_ = agent_log(home_);
    }

    // The stored jobs as "name id", in name order.
    std::vector<std::pair<std::string, std::string>> stored() const {
        auto conn = open_plain_connection(db_path());
        EXPECT_TRUE(conn.ok()) << conn.error();
        if (!conn.ok()) return {};
        auto jobs = JobStore(*conn).list_jobs();
        EXPECT_TRUE(jobs.ok()) << jobs.error();
        if (!jobs.ok()) return {};
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& job : *jobs) out.emplace_back(job.name, job.id);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Starts the agent again and stops it once the first poll's runs are reported: each job ran exactly once
    // and its new run was reported completed; the unanswered creation was the only other one.
    void expect_each_job_to_run_once_after_a_restart() {
        ChildProcess again = start_agent(home_);
        auto reports = [&] {
            std::vector<std::string> seen;
            for (const auto& r : dash_.requests()) {
                if (r.method == "PATCH") seen.push_back(r.path + " " + r.body);
            }
            return seen;
        };
        ASSERT_TRUE(eventually([&] { return reports().size() >= 2; }, 60s)) << agent_log(home_);
        again.signal(SIGTERM);
        ASSERT_EQ(again.wait_exit(30s), 0) << agent_log(home_);
        EXPECT_EQ(reports(), (std::vector<std::string>{R"(/api/jobs/S1/runs/R-2 {"status":"completed"})",
                                                       R"(/api/jobs/S2/runs/R-3 {"status":"completed"})"}));
        EXPECT_EQ(dash_.requests_to("/api/jobs/S1/runs").size(), 2u);
        EXPECT_EQ(dash_.requests_to("/api/jobs/S2/runs").size(), 1u);
        EXPECT_EQ(test::read_file(home_ / "out/a.txt"), "first payload");
        EXPECT_EQ(test::read_file(home_ / "out/b.txt"), "second payload");
        const std::string log = agent_log(home_).substr(first_log_.size());
        for (const std::string name : {"first", "second"}) {
            const std::string completed = "INFO vyn_agent_cli: Server sync: oneShot job '" + name + "' completed: ";
            const auto at = log.find(completed);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(completed, at + 1), std::string::npos) << log;
        }
        EXPECT_EQ(stored().size(), 2u);
    }

    fs::path db_path() const { return agent_dir(home_) / "agent.db"; }

    TempDir home_;
    std::string listing_;
    std::atomic<int> creations_{0};
    test::StandInDashboard dash_;  // after what its script reads, so it stops first
    // Answers the unanswered creation at the end, before the dashboard stops.
    struct Release {
        std::promise<void> promise;
        std::shared_future<void> released = promise.get_future().share();
        ~Release() { promise.set_value(); }
    } release_;
    ChildProcess agent_;
    std::string first_log_;
};

// The lock is given back 3.5 s after SIGTERM, past the 2 s the shutdown gives its other tasks: the agent
// gives up the creation, waits for the lock, takes both jobs out of the store and only then ends, so the
// next start runs each of them once.
TEST_F(AgentBinaryOneShotsAtAStop, LockHeldPastTheGraceDelaysTheEndUntilTheJobsAreRemoved) {
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(stop_with_the_database_locked(3500ms, took));
    EXPECT_GE(took, 3500ms);
    EXPECT_EQ(first_log_.find("WARN"), std::string::npos) << first_log_;
    expect_in_order(first_log_, {"INFO vyn_agent_cli: Server sync: executing oneShot job 'first'",
                                 "INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown",
                                 "INFO vyn_agent_cli: Server sync: 2 imported one-shot job(s) not started before the "
                                 "stop; a later poll imports them again",
                                 "Agent stopped.\n"});
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(fs::exists(home_ / "out/a.txt"));
    ASSERT_NO_FATAL_FAILURE(expect_each_job_to_run_once_after_a_restart());
}

// The lock outlasts the removal's busy wait: the agent ends once the removal has failed, with a warning that
// names both jobs left stored; deleted as it says, they run once after the next start.
TEST_F(AgentBinaryOneShotsAtAStop, LockOutlastingTheBusyWaitLeavesAWarningNamingTheJobs) {
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(stop_with_the_database_locked(std::nullopt, took));
    EXPECT_GE(took, dashboard::kAfterStop + 5s);
    const auto jobs = stored();
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_EQ(jobs[0].first, "first");
    expect_in_order(first_log_,
                    {"INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown",
                     "WARN vyn_agent_cli: Server sync: DB error: database is locked; one-shot job(s) not started "
                     "before the stop stay stored and do not run: 'first' (id " +
                         jobs[0].second + "), 'second' (id " + jobs[1].second +
                         "); deleting them (jobs delete --id ID) lets a later poll import them again\n",
                     "Agent stopped.\n"});
    for (const auto& [name, id] : jobs) {
        auto deleted = test::run_cli(home_.path(), {"jobs", "delete", "--id", id});
        ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    }
    ASSERT_NO_FATAL_FAILURE(expect_each_job_to_run_once_after_a_restart());
}

}  // namespace
}  // namespace vyn
