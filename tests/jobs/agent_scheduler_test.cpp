// The agent's scheduler wired to the executor: a due local job runs once from the database.
#include <gtest/gtest.h>

#include <thread>

#include "common/time.hpp"
#include "db/database.hpp"
#include "jobs/cron_scheduler_db.hpp"
#include "jobs/persistence.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

TEST(AgentScheduler, DueLocalJobRunsThroughTheExecutorAndStoresItsTimes) {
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
    job.created_at = now_rfc3339();
    ScheduledJob off = job;
    off.id = "off";
    off.enabled = false;
    off.destination = (dir / "off.txt").string();
    JobStore store(db->connection());
    ASSERT_TRUE(store.save_job(job).ok());
    ASSERT_TRUE(store.save_job(off).ok());

    auto queue = std::make_shared<TransferQueue>();
    {
        std::jthread scheduler = start_cron_scheduler(db_path, queue, std::chrono::milliseconds(50));
        for (int i = 0; i < 200; ++i) {
            auto stored = store.get_job("due");
            if (stored.ok() && *stored && (*stored)->last_run_at) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few more polls
        scheduler.request_stop();
    }
    EXPECT_EQ(test::read_file(dir / "out.txt"), "scheduled");
    EXPECT_FALSE(std::filesystem::exists(dir / "off.txt"));
    auto stored = store.get_job("due");
    ASSERT_TRUE((*stored)->last_run_at);
    EXPECT_EQ((*stored)->next_run_at, std::optional<std::string>("2099-01-01T00:00:00+00:00"));
    EXPECT_EQ(queue->status_counts().completed, 1u);  // not due again after its run
}

}  // namespace
}  // namespace vyn
