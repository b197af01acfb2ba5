// `jobs run-now` without a dashboard, on a stand-in executor: the job's hooks and the command's queue
// reach the executor, each outcome is recorded in job_runs and printed on its stream.
#include "cli/jobs_run_now.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/jobs_fixture.hpp"
#include "common/time.hpp"
#include "support/fake_clock.hpp"

namespace vyn::cli {
namespace {

using test_jobs::job_runs;
using test_jobs::JobsFixture;
using test_jobs::stored_job;

// Records what the runner passes in and answers with outcome. The function made by fn() points
// back to this object, so the tests declare it before the fixture, which is then destroyed first.
// Hooks are kept as copies, queues as addresses for an identity check. The outcome is read at the
// time of the call.
struct FakeExecutor {
    std::vector<std::optional<JobHooks>> hooks_seen;
    std::vector<TransferQueue*> queues_seen;
    Result<std::string, std::string> outcome = Ok(std::string("transfer-1"));

    JobRunner fn() {
        return [this](const ScheduledJob& job, TransferQueue& queue, const Clock&, std::stop_token) {
            hooks_seen.push_back(job.hooks);
            queues_seen.push_back(&queue);
            return outcome;
        };
    }
};

// The run's start and end are the clock's wall time, in the stored text form; the runner gets that clock.
TEST(JobsRunNow, RunTimesComeFromTheClock) {
    // Declared ahead of the fixture, which receives it by reference and must not outlive it.
    vyn::test::FakeClock clock;
    clock.set_wall(*parse_rfc3339("2027-03-04T05:06:07Z"));
    const Clock* seen = nullptr;
    JobsFixture f(
        [&](const ScheduledJob&, TransferQueue&, const Clock& given,
            std::stop_token) -> Result<std::string, std::string> {
            seen = &given;
            // Moving the clock inside the executor is what separates start from end: 05:06:07 plus
            // 1500 ms gives 05:06:08.500. Without it both columns would hold the same time and a
            // mix-up would go unnoticed.
            clock.advance(std::chrono::milliseconds(1500));
            return Ok(std::string("t"));
        },
        clock);
    ASSERT_TRUE(f.store.save_job(stored_job("j1")).ok());
    ASSERT_TRUE(f.runner.run_now("j1").ok());
    EXPECT_EQ(seen, &clock);
    auto runs = job_runs(f.db.connection());
    ASSERT_EQ(runs.size(), 1u);
    // The input ended in Z and the stored form ends in +00:00. A whole second is written without a
    // fraction, the end time with three digits.
    EXPECT_EQ(runs[0].started_at, "2027-03-04T05:06:07+00:00");
    EXPECT_EQ(runs[0].completed_at, "2027-03-04T05:06:08.500+00:00");
}

TEST(JobsRunNow, SuccessIsRecordedWithTheRunIdPrinted) {
    FakeExecutor exec;
    JobsFixture f(exec.fn());
    // The middle hook is left unset, so the comparison below also covers an absent hook passing
    // through the store.
    JobHooks hooks{"echo pre", std::nullopt, "echo failed"};
    ASSERT_TRUE(f.store.save_job(stored_job("j1", hooks)).ok());

    std::ostringstream out, err;
    ASSERT_TRUE(run_jobs_run_now("j1", AgentConfig::defaults(), f.runner, out, err).ok());
    ASSERT_EQ(exec.hooks_seen.size(), 1u);
    EXPECT_EQ(exec.hooks_seen[0], hooks);
    // Compares addresses: the executor has to work on the runner's own queue and not on a copy of
    // it.
    EXPECT_EQ(exec.queues_seen[0], &f.queue);

    auto runs = job_runs(f.db.connection());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].job_id, "j1");
    EXPECT_EQ(runs[0].status, "success");
    EXPECT_EQ(runs[0].error_message, std::nullopt);
    ASSERT_TRUE(runs[0].completed_at.has_value());
    // This run uses the real clock, so only the order of the two times can be checked.
    EXPECT_LE(*parse_rfc3339(runs[0].started_at), *parse_rfc3339(*runs[0].completed_at));
    EXPECT_EQ(out.str(), "Running job j1 immediately...\nJob completed successfully. Run ID: " + runs[0].id + "\n");
    // The executor returns the id of a transfer. The id that is printed and stored belongs to the
    // run and must not be confused with it.
    EXPECT_NE(runs[0].id, "transfer-1");
    EXPECT_EQ(err.str(), "");
}

TEST(JobsRunNow, FailuresAreRecordedOnlyWhenTheJobRan) {
    struct Case {
        std::string id;
        std::string failure;   // the executor's, or "" for a missing job
        bool refuse_run_row;   // job_runs refuses the insert
        std::string expected;  // the text after "Job failed: "
        size_t rows;
    };
    // The last case has a successful executor, since an empty failure leaves the fake's default
    // outcome in place. The job has run by the time its row is refused, yet the command still
    // reports a failure and job_runs remains empty.
    const std::vector<Case> cases = {
        {"j1", "Transfer failed: No such file or directory", false, "Transfer failed: No such file or directory", 1},
        {"ghost", "", false, "Job ghost not found", 0},
        {"j1", "", true, "Failed to save job run: locked", 0},
    };
    for (const auto& c : cases) {
        FakeExecutor exec;
        if (!c.failure.empty()) exec.outcome = Err(c.failure);
        JobsFixture f(exec.fn());
        // j1 is stored in the ghost case too, so the lookup fails on the id and not on an empty
        // table.
        ASSERT_TRUE(f.store.save_job(stored_job("j1", std::nullopt)).ok());
        if (c.refuse_run_row) {
            ASSERT_TRUE(f.db.connection()
                            .execute("CREATE TRIGGER no_runs BEFORE INSERT ON job_runs "
                                     "BEGIN SELECT RAISE(ABORT, 'locked'); END")
                            .ok());
        }
        std::ostringstream out, err;
        auto r = run_jobs_run_now(c.id, AgentConfig::defaults(), f.runner, out, err);
        ASSERT_FALSE(r.ok()) << c.expected;
        EXPECT_EQ(r.error(), "Job execution failed: " + c.expected);
        EXPECT_EQ(out.str(), "Running job " + c.id + " immediately...\n");
        EXPECT_EQ(err.str(), "Job failed: " + c.expected + "\n");

        auto runs = job_runs(f.db.connection());
        ASSERT_EQ(runs.size(), c.rows);
        if (c.rows == 1) {
            EXPECT_EQ(runs[0].status, "failed");
            EXPECT_EQ(runs[0].error_message, c.failure);
            EXPECT_TRUE(runs[0].completed_at.has_value());
        }
        // One call for the refused row as well: saving the run fails after the executor was
        // called, not instead of it.
        EXPECT_EQ(exec.hooks_seen.size(), c.id == "ghost" ? 0u : 1u);
    }
}

TEST(JobsRunNow, ResultLinesEscapeControlCharacters) {
    FakeExecutor exec;
    exec.outcome = Err(std::string("Transfer failed: a\x1b]0;title\x07\nb"));
    JobsFixture f(exec.fn());
    const std::string id = "j\x1b[2J\nx";
    ASSERT_TRUE(f.store.save_job(stored_job(id, std::nullopt)).ok());

    std::ostringstream out, err;
    auto r = run_jobs_run_now(id, AgentConfig::defaults(), f.runner, out, err);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(out.str(), "Running job j\\u{1b}[2J\\nx immediately...\n");
    EXPECT_EQ(err.str(), "Job failed: Transfer failed: a\\u{1b}]0;title\\u{7}\\nb\n");
    // The stored run keeps the job's own id.
    auto runs = job_runs(f.db.connection());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].job_id, id);
}

}  // namespace
}  // namespace vyn::cli
