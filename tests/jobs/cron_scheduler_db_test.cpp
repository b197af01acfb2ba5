// The scheduler over a real database file: polls read the jobs table, successes store run times, and the
// agent's scheduler starts no job once its queue is shut down.
#include "jobs/cron_scheduler_db.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "common/background_task.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

const std::string kTarget(kCronSchedulerTarget);

ScheduledJob stored_job(const std::string& id, const std::string& schedule, const std::string& created_at) {
    ScheduledJob j;
    j.id = id;
    j.name = "job " + id;
    j.schedule = schedule;
    j.source = "/data/" + id + ".csv";
    j.destination = "/backup/" + id + ".csv";
    j.protocol = "local";
    j.created_at = created_at;
    return j;
}

class CronSchedulerDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(path_);
        ASSERT_TRUE(opened.ok()) << opened.error();
        db_.emplace(std::move(opened).value());
    }

    void save(const ScheduledJob& job) { ASSERT_TRUE(JobStore(db_->connection()).save_job(job).ok()); }
    ScheduledJob read(const std::string& id) {
        auto job = JobStore(db_->connection()).get_job(id);
        EXPECT_TRUE(job.ok() && job->has_value()) << id;
        return job.ok() && job->has_value() ? **job : ScheduledJob{};
    }

    CronSchedulerSeams seams(const std::filesystem::path& path) {
        auto s = cron_scheduler_seams(
            path, [this](const ScheduledJob& job, std::stop_token) -> Result<std::string, std::string> {
                runs_[job.id]++;
                sources_[job.id] = job.source;
                if (job.id == "failing") return Err(std::string("Connection refused"));
                return Ok("transfer-" + job.id);
            },
            clock_);
        clock_.set_wall(*parse_rfc3339("2026-12-14T10:00:12.345Z"));
        return s;
    }

    test::FakeClock clock_;
    test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "agent.db";
    std::optional<Database> db_;
    std::map<std::string, int> runs_;
    std::map<std::string, std::string> sources_;
};

TEST_F(CronSchedulerDbTest, PollsRunDueJobsAndStoreTheirTimes) {
    save(stored_job("due", "0 * * * *", "2026-12-01T00:00:00+00:00"));
    auto failing = stored_job("failing", "* * * * *", "2026-12-02T00:00:00+00:00");
    failing.last_run_at = "2026-12-14T09:00:00+00:00";
    failing.next_run_at = "2026-12-14T09:01:00+00:00";
    save(failing);
    auto later = stored_job("later", "* * * * *", "2026-12-03T00:00:00+00:00");
    later.next_run_at = "2026-12-14T12:30:00+02:00";  // 10:30 UTC, not yet
    save(later);
    auto off = stored_job("off", "* * * * *", "2026-12-04T00:00:00+00:00");
    off.enabled = false;
    save(off);
    save(stored_job("past", "30 2 * * * 2025", "2026-12-05T00:00:00+00:00"));

    auto s = seams(path_);
    poll_cron_jobs(s, std::stop_token{});
    poll_cron_jobs(s, std::stop_token{});

    EXPECT_EQ(runs_, (std::map<std::string, int>{{"due", 1}, {"failing", 2}}));
    EXPECT_EQ(sources_["due"], "/data/due.csv");  // the whole stored record reaches the runner
    EXPECT_EQ(read("due").last_run_at, "2026-12-14T10:00:12.345+00:00");
    EXPECT_EQ(read("due").next_run_at, "2026-12-14T11:00:00+00:00");
    EXPECT_EQ(read("failing").last_run_at, failing.last_run_at);
    EXPECT_EQ(read("failing").next_run_at, failing.next_run_at);
    // Its years are over before it ever ran: never run.
    EXPECT_EQ(read("past").last_run_at, std::nullopt);
    EXPECT_EQ(read("past").next_run_at, std::nullopt);
}

TEST_F(CronSchedulerDbTest, UnreadableDatabasesFailThePollWithTheirText) {
    test::LogCapture logs("info");
    std::filesystem::path unmigrated = dir_ / "plain.db";
    poll_cron_jobs(seams(unmigrated), std::stop_token{});
    poll_cron_jobs(seams(dir_ / "missing" / "agent.db"), std::stop_token{});
    EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{
                                          "Cron scheduler: DB error: Failed to prepare query: no such table: jobs",
                                          "Cron scheduler: DB error: DB open: unable to open database file",
                                      }));
    EXPECT_TRUE(runs_.empty());
}

TEST_F(CronSchedulerDbTest, FailedStoreLeavesTheJobDue) {
    save(stored_job("due", "0 * * * *", "2026-12-01T00:00:00+00:00"));
    auto s = seams(path_);
    // The update goes to a file that cannot be opened, so nothing is stored and the next poll runs the job again.
    s.store_run_times = [this](const std::string& id, const std::string& last, const std::optional<std::string>& next) {
        update_run_timestamps(dir_ / "missing" / "agent.db", id, last, next);
    };
    poll_cron_jobs(s, std::stop_token{});
    poll_cron_jobs(s, std::stop_token{});
    EXPECT_EQ(runs_["due"], 2);
    EXPECT_EQ(read("due").last_run_at, std::nullopt);
}

// The agent's scheduler once its queue is shut down: the copy under way runs to its end, the next due
// job of the same poll does not start, and the scheduler ends by itself, without a stop request.
TEST_F(CronSchedulerDbTest, AgentSchedulerStartsNoJobOnceTheQueueIsShutDown) {
    std::filesystem::create_directories(dir_ / "out");
    const std::string payload(3 << 19, 'x');  // two one-second windows at the smallest limit, 1 MB/s
    test::write_file(dir_ / "slow.bin", payload);
    test::write_file(dir_ / "next.txt", "next");
    auto slow = stored_job("slow", "* * * * *", "2026-12-02T00:00:00+00:00");
    slow.source = (dir_ / "slow.bin").string();
    slow.destination = (dir_ / "out/slow.bin").string();
    slow.max_bandwidth_mbps = 1;
    save(slow);
    auto next = stored_job("next", "* * * * *", "2026-12-01T00:00:00+00:00");
    next.source = (dir_ / "next.txt").string();
    next.destination = (dir_ / "out/next.txt").string();
    save(next);

    // The throttled copy waits on a clock the test moves, so it is under way for as long as the test needs.
    // The task holds the clock: a scheduler that does not end is let go still running, and must not be
    // left with a clock this test has destroyed.
    auto clock = std::make_shared<test::ManualClock>();
    auto queue = std::make_shared<TransferQueue>();
    BackgroundTask scheduler(
        [seams = agent_cron_seams(path_, queue, std::chrono::seconds(60), execute_stored_job, *clock),
         clock](std::stop_token stop) { run_cron_scheduler(seams, stop); });
    bool copying = false;
    for (int i = 0; i < 1000 && !copying; ++i) {
        copying = !test::temp_files_in(dir_ / "out").empty();
        if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(copying);
    queue->shutdown();
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        clock->advance(std::chrono::milliseconds(500));
        ended = scheduler.wait_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(test::read_file(dir_ / "out/slow.bin"), payload);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out/next.txt"));
    EXPECT_TRUE(read("slow").last_run_at.has_value());
    EXPECT_FALSE(read("next").last_run_at.has_value());
}

}  // namespace
}  // namespace vyn
