// The agent's scheduler wired to the executor: a due local job runs once from the database, without the
// hooks stored with it.
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "db/database.hpp"
#include "jobs/cron_scheduler_db.hpp"
#include "jobs/persistence.hpp"
#include "support/fake_clock.hpp"
#include "support/now_rfc3339.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

TEST(AgentScheduler, DueLocalJobRunsThroughTheExecutorWithoutItsHooksAndStoresItsTimes) {
    test::TempDir dir;
    auto db_path = dir / "agent.db";
    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok());
    test::write_file(dir / "in.txt", "scheduled");
    ScheduledJob job;
    job.id = "due";
    job.name = "due";
    job.schedule = "0 0 0 1 1 * 2099";  // next occurrence far ahead: runs once, then waits
    job.source = (dir / "in.txt").string();
    job.destination = (dir / "out.txt").string();
    job.protocol = "local";
    job.created_at = test::now_rfc3339();
    // Hooks that `jobs run-now` would run; the scheduler runs the job without them.
    const auto hook_log = dir / "hooks.log";
    job.hooks = JobHooks{"echo pre >> " + hook_log.string(), "echo post >> " + hook_log.string(),
                         "echo failed >> " + hook_log.string()};
    ScheduledJob off = job;
    off.id = "off";
    off.enabled = false;
    off.destination = (dir / "off.txt").string();
    JobStore store(db->connection());
    ASSERT_TRUE(store.save_job(job).ok());
    ASSERT_TRUE(store.save_job(off).ok());

    // Four polls on a clock whose waits pass at once: the job runs at the first and is not due at the others.
    auto queue = std::make_shared<TransferQueue>();
    test::FakeClock clock;
    CronSchedulerSeams seams = agent_cron_seams(db_path, queue, std::chrono::milliseconds(50));
    seams.clock = &clock;
    std::stop_source stop;
    int polls = 0;
    seams.load_jobs = [load = seams.load_jobs, &polls, &stop] {
        if (++polls == 4) stop.request_stop();
        return load();
    };
    run_cron_scheduler(seams, stop.get_token());
    EXPECT_EQ(polls, 4);
    EXPECT_EQ(test::read_file(dir / "out.txt"), "scheduled");
    EXPECT_FALSE(std::filesystem::exists(dir / "off.txt"));
    EXPECT_FALSE(std::filesystem::exists(hook_log));
    auto stored = store.get_job("due");
    EXPECT_EQ((*stored)->hooks, job.hooks);
    ASSERT_TRUE((*stored)->last_run_at);
    EXPECT_EQ((*stored)->next_run_at, std::optional<std::string>("2099-01-01T00:00:00+00:00"));
    EXPECT_EQ(queue->status_counts().completed, 1u);  // not due again after its run
}

}  // namespace
}  // namespace vyn
