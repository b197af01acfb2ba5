// `jobs run-now` through the real binary, stopped by SIGINT, SIGTERM or SIGHUP: a throttled copy or a hook
// is cut short, no temporary file or archive stays, the run is recorded and reported failed once, and a
// second Ctrl+C ends the process at once. Signals nobody means as a stop are ignored, and a hook still
// starts with every signal at its default.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "cli/jobs_fixture.hpp"
#include "cli/throttled_job.hpp"
#include "config/agent_config.hpp"
#include "dashboard/client.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "jobs/job.hpp"
#include "support/child_process.hpp"
#include "support/cli_runner.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::TempDir;
using test::throttled_job;

constexpr const char* kKey = "vyn_lk_0123456789abcdef";

// The binary with a private, minimal environment; standard output and error go to home/run.log.
ChildProcess start_run_now(const TempDir& home, const std::string& id) {
    return ChildProcess(
        {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
         "NO_COLOR=1", VYN_CLI_BINARY, "jobs", "run-now", "--id", id},
        home / "run.log");
}

// Points the configuration at the dashboard; only once the job is stored, since `jobs create` would announce
// the job to the dashboard too.
void configure_dashboard(const TempDir& home, const std::string& url) {
    AgentConfig config = AgentConfig::defaults();
    config.dashboard_url = url;
    config.api_key = kKey;
    auto toml = config.to_toml();
    ASSERT_TRUE(toml.ok()) << toml.error();
    test::write_file(home / "vyn-agent/config.toml", *toml);
}

bool has_entries(const fs::path& dir) {
    std::error_code ec;
    return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

std::vector<cli::test_jobs::JobRunRow> runs_of(const TempDir& home) {
    auto db = Database::open(home / "vyn-agent/agent.db");
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    return cli::test_jobs::job_runs(db->connection());
}

void expect_cancelled_run(const TempDir& home, const std::string& what) {
    const std::string log = test::read_file(home / "run.log");
    EXPECT_NE(log.find("Job failed: Transfer cancelled\n"), std::string::npos) << what << "\n" << log;
    EXPECT_NE(log.find("Error: \"Job execution failed: Transfer cancelled\"\n"), std::string::npos) << what;
    auto runs = runs_of(home);
    ASSERT_EQ(runs.size(), 1u) << what;
    EXPECT_EQ(runs[0].status, "failed") << what;
    EXPECT_EQ(runs[0].error_message, "Transfer cancelled") << what;
}

TEST(RunNowSignals, FirstSignalCancelsTheCopyAndRemovesItsFiles) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string what = strsignal(sig);
        TempDir home;
        const std::string id = throttled_job(home);
        ASSERT_FALSE(id.empty());
        ChildProcess run = start_run_now(home, id);
        ASSERT_TRUE(run.started());
        // The temporary file in the destination folder shows the copy under way.
        ASSERT_TRUE(eventually([&] { return has_entries(home / "out"); })) << what << "\n"
                                                                           << test::read_file(home / "run.log");
        // Signals that are no stop request leave the copy running.
        for (int stray : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) run.signal(stray);
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(run.running()) << what << "\n" << test::read_file(home / "run.log");
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(sig);
        EXPECT_EQ(run.wait_exit(10s), 1) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << what;
        EXPECT_EQ(names_in(home / "out"), std::vector<std::string>{}) << what;
        // The packed archive beside the source is gone too.
        EXPECT_EQ(names_in(home / "in"), std::vector<std::string>{"data.bin"}) << what;
        expect_cancelled_run(home, what);
    }
}

// A hook child is ended at the first signal, and the on-failure hook does not run for the cancelled
// attempt. A hook that ignores SIGTERM holds the process for the grace: a repeated SIGTERM changes
// nothing, a second SIGINT ends the process at once.
TEST(RunNowSignals, HookIsEndedAndSecondInterruptEndsAtOnce) {
    struct Case {
        const char* what;
        std::string pre_hook_tail;  // after the line that shows the hook runs
        int first, second;
        int status;
        std::chrono::milliseconds within;
    };
    const std::vector<Case> cases = {
        {"SIGINT, hook ended", "sleep 30", SIGINT, 0, 1, 3s},
        {"SIGTERM twice, grace kept", "trap '' TERM; sleep 30", SIGTERM, SIGTERM, 1, 5s},
        {"SIGINT twice, at once", "trap '' TERM; sleep 30", SIGINT, SIGINT, 130, 1500ms},
    };
    for (const auto& c : cases) {
        TempDir home;
        const fs::path started = home / "hook-started";
        const std::string id =
            throttled_job(home, JobHooks{"touch " + started.string() + "; " + c.pre_hook_tail, std::nullopt,
                                         "touch " + (home / "on-failure-ran").string()});
        ASSERT_FALSE(id.empty());
        ChildProcess run = start_run_now(home, id);
        ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << c.what;
        std::this_thread::sleep_for(100ms);
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(c.first);
        if (c.second != 0) {
            std::this_thread::sleep_for(200ms);
            run.signal(c.second);
        }
        EXPECT_EQ(run.wait_exit(10s), c.status) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, c.within) << c.what;
        EXPECT_FALSE(fs::exists(home / "on-failure-ran")) << c.what;
        if (c.status == 1) expect_cancelled_run(home, c.what);
    }
}

// The agent ignores SIGPIPE, SIGXFSZ and more; its hooks must not inherit that, nor a blocked signal.
TEST(RunNowSignals, HookStartsWithDefaultSignals) {
    TempDir home;
    const fs::path status = home / "hook-status";
    // Read by the hook's shell itself: a child it waits for (grep) would race the shell's own blocking of
    // every signal around its wait.
    const std::string id = throttled_job(
        home, JobHooks{"while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; "
                       "esac; done < /proc/$$/status > " +
                           status.string() + "; exit 1",
                       std::nullopt, std::nullopt});
    ASSERT_FALSE(id.empty());
    ChildProcess run = start_run_now(home, id);
    EXPECT_EQ(run.wait_exit(20s), 1) << test::read_file(home / "run.log");
    const std::string text = test::read_file(status);
    // "SigBlk:\t<hex mask>\nSigIgn:\t<hex mask>\n", bit n-1 for signal n.
    auto mask = [&text](const std::string& name) {
        const auto at = text.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM}) {
        const auto bit = 1ull << (sig - 1);
        EXPECT_EQ(mask("SigIgn") & bit, 0u) << strsignal(sig) << "\n" << text;
        EXPECT_EQ(mask("SigBlk") & bit, 0u) << strsignal(sig) << "\n" << text;
    }
}

// The dashboard's run is reported failed with exactly one PATCH; with the dashboard gone by then the
// report is not resent either.
TEST(RunNowSignals, DashboardRunIsReportedFailedOnce) {
    for (bool dashboard_stays : {true, false}) {
        const std::string what = dashboard_stays ? "dashboard up" : "dashboard gone";
        TempDir home;
        std::optional<test::StandInDashboard> dash(std::in_place);
        dash->reply_with([](const test::RecordedRequest& r) {
            if (r.method == "POST") {
                return test::StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-9"}}})");
            }
            return test::StandInReply::with(200, "");
        });
        const std::string id = throttled_job(home);
        ASSERT_FALSE(id.empty());
        ASSERT_NO_FATAL_FAILURE(configure_dashboard(home, dash->url()));
        ChildProcess run = start_run_now(home, id);
        ASSERT_TRUE(eventually([&] { return has_entries(home / "out"); })) << what << "\n"
                                                                           << test::read_file(home / "run.log");
        if (!dashboard_stays) dash.reset();
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait_exit(10s), 1) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << what;
        expect_cancelled_run(home, what);
        const std::string log = test::read_file(home / "run.log");
        EXPECT_EQ(log.find("Request failed (attempt"), std::string::npos) << what << "\n" << log;
        if (!dashboard_stays) continue;
        const auto seen = dash->requests();
        ASSERT_EQ(seen.size(), 2u) << what;
        EXPECT_EQ(seen[1].method, "PATCH");
        EXPECT_EQ(seen[1].path, "/api/jobs/" + id + "/runs/R-9");
        EXPECT_EQ(seen[1].body, R"({"errorMessage":"Transfer cancelled","status":"failed"})");
    }
}

// The report after the signal is one send with the same bound as the run's creation: a dashboard that never
// answers it keeps the command dashboard::kAfterStop longer, not the request's own 30 s, and a second Ctrl+C
// meanwhile ends the command at once.
TEST(RunNowSignals, UnansweredReportAfterTheSignalIsBounded) {
    for (bool second_interrupt : {false, true}) {
        const std::string what = second_interrupt ? "second Ctrl+C" : "one signal";
        TempDir home;
        test::StandInDashboard dash;
        struct Release {
            std::promise<void> promise;
            std::shared_future<void> released = promise.get_future().share();
            ~Release() { promise.set_value(); }
        } release;  // before the dashboard stops
        dash.reply_with([released = release.released](const test::RecordedRequest& r) {
            if (r.method == "POST") {
                return test::StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-9"}}})");
            }
            released.wait_for(20s);
            return test::StandInReply::with(200, "");
        });
        const std::string id = throttled_job(home);
        ASSERT_FALSE(id.empty());
        ASSERT_NO_FATAL_FAILURE(configure_dashboard(home, dash.url()));
        ChildProcess run = start_run_now(home, id);
        ASSERT_TRUE(eventually([&] { return has_entries(home / "out"); })) << what << "\n"
                                                                           << test::read_file(home / "run.log");
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(SIGINT);
        ASSERT_TRUE(eventually([&] { return dash.requests().size() == 2; })) << what;
        if (second_interrupt) {
            const auto again = std::chrono::steady_clock::now();
            run.signal(SIGINT);
            EXPECT_EQ(run.wait_exit(10s), 130) << what;
            EXPECT_LT(std::chrono::steady_clock::now() - again, 1s) << what;
            continue;
        }
        EXPECT_EQ(run.wait_exit(10s), 1) << what;
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_GE(took, dashboard::kAfterStop) << what;
        EXPECT_LT(took, dashboard::kAfterStop + 1s) << what;
        expect_cancelled_run(home, what);
        EXPECT_EQ(dash.requests()[1].method, "PATCH") << what;
    }
}

// The run's creation under way when the signal comes is waited for: the run the dashboard then issues is
// reported failed, not left open, and the job does not start.
TEST(RunNowSignals, RunBeingCreatedAtTheSignalIsReportedFailed) {
    TempDir home;
    test::StandInDashboard dash;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    dash.reply_with([released](const test::RecordedRequest& r) {
        if (r.method != "POST") return test::StandInReply::with(200, "");
        released.wait_for(20s);
        return test::StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-7"}}})");
    });
    const std::string id = throttled_job(home);
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(configure_dashboard(home, dash.url()));
    ChildProcess run = start_run_now(home, id);
    ASSERT_TRUE(eventually([&] { return dash.requests().size() == 1; })) << test::read_file(home / "run.log");
    run.signal(SIGINT);
    std::this_thread::sleep_for(300ms);
    release->set_value();
    EXPECT_EQ(run.wait_exit(10s), 1);
    const std::string log = test::read_file(home / "run.log");
    EXPECT_NE(log.find("Job run created on dashboard: R-7\n"), std::string::npos) << log;
    expect_cancelled_run(home, "signal during the creation");
    EXPECT_FALSE(has_entries(home / "out")) << "the job started";
    const auto seen = dash.requests();
    ASSERT_EQ(seen.size(), 2u) << log;
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].path, "/api/jobs/" + id + "/runs/R-7");
    EXPECT_EQ(seen[1].body, R"({"errorMessage":"Transfer cancelled","status":"failed"})");
}

}  // namespace
}  // namespace vyn
