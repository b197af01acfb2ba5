// `jobs create` without a dashboard: schedule and encryption checks, the stored record, next run times
// and the printed summary.
#include "cli/jobs_create.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/jobs_fixture.hpp"
#include "support/fake_clock.hpp"

namespace vyn::cli {
namespace {

using test_jobs::create_args;
using test_jobs::JobsFixture;

// Dereferences the parse result without a check, so the text must be valid RFC 3339; the tests
// pass literals.
SysTime at(const char* text) {
    return *parse_rfc3339(text);
}

// Each schedule is evaluated against one fixed moment, so the expected times can be worked out by
// hand. From 05:07:30.5 the next multiple of five minutes is 05:10:00. With minute 30, hour 4 and
// year 2027 the first match is 04:30 on 1 January. With second 15 and every tenth minute it is
// 05:10:15.
TEST(JobsCreate, NextRunTimeOfEachScheduleForm) {
    const SysTime now = at("2026-12-17T05:07:30.5+00:00");
    struct Case {
        std::string schedule;
        std::optional<std::string> next;
    };
    const std::vector<Case> cases = {
        {"*/5 * * * *", "2026-12-17T05:10:00+00:00"},        // minute hour day month weekday
        {"30 4 * * * 2027", "2027-01-01T04:30:00+00:00"},    // ... and year
        {"15 */10 * * * * *", "2026-12-17T05:10:15+00:00"},  // second first
        {"0 0 1 1 * 2020", std::nullopt},                    // every year passed
        {"0 0 31 2 *", std::nullopt},                        // a day that never comes
        {"oneshot", std::nullopt},
    };
    // Both sides are optionals, so a schedule without an occurrence has to give nullopt; an empty
    // string would not match.
    for (const auto& c : cases) EXPECT_EQ(next_run_time(c.schedule, now), c.next) << c.schedule;
}

TEST(JobsCreate, StoresTheJobAndPrintsItsSummary) {
    const std::string oneshot_line = "Job disabled - next run will be calculated when enabled\n";
    const std::string no_occurrence_line = "Next run: none (the schedule has no occurrence after now)\n";
    struct Case {
        std::string schedule;
        bool enabled;
        std::optional<std::string> encryption;
        std::string last_line;  // empty: "Next run: " with the stored time
    };
    // The three spellings AES-256, Aes256 and aes256 are all accepted, so neither case nor the
    // hyphen matters. The oneshot rows expect one and the same line for both values of enabled,
    // which shows that its wording does not follow the flag.
    const std::vector<Case> cases = {
        {"*/5 * * * *", false, std::nullopt, ""},  // disabled cron job still shows its next run
        {"30 4 * * * *", true, "AES-256", ""},
        {"0 */10 * * * * *", false, "Aes256", ""},
        {"oneshot", true, std::nullopt, oneshot_line},
        {"oneshot", false, std::nullopt, oneshot_line},
        {"0 0 1 1 * 2020", true, "aes256", no_occurrence_line},   // every year passed
        {"0 0 31 2 *", false, std::nullopt, no_occurrence_line},  // a day that never comes
    };
    for (const auto& c : cases) {
        // A new database for each case keeps the stored count at one, so front() below is the job
        // that this round created.
        JobsFixture f;
        auto args = create_args("/data/in", "/data/out", c.schedule);
        args.enabled = c.enabled;
        args.encryption = c.encryption;
        args.max_retries = -1;
        args.retry_backoff_ms = 250;
        std::ostringstream out, err;
        const vyn::test::FakeClock clock;
        // The empty braces stand for the dashboard client options, which have to be given to reach
        // the clock parameter behind them. The clock is not moved during the test, so the command
        // and the checks below see the same wall time.
        ASSERT_TRUE(run_jobs_create(args, AgentConfig::defaults(), f.store, out, err, {}, clock).ok()) << c.schedule;

        auto jobs = f.store.list_jobs();
        ASSERT_TRUE(jobs.ok());
        ASSERT_EQ(jobs->size(), 1u);
        const ScheduledJob& job = jobs->front();
        // 36 characters is the length of a UUID written with hyphens. The id differs from run to
        // run, so the checks test its length and derive the default name from its first eight
        // characters.
        EXPECT_EQ(job.id.size(), 36u);
        EXPECT_EQ(job.name, "job-" + job.id.substr(0, 8));
        EXPECT_EQ(job.schedule, c.schedule);
        EXPECT_EQ(job.enabled, c.enabled);
        EXPECT_EQ(job.encryption_enabled, c.encryption.has_value());
        EXPECT_EQ(job.max_retries, -1);
        EXPECT_EQ(job.retry_backoff_ms, 250u);
        EXPECT_EQ(job.max_bandwidth_mbps, 0u);
        EXPECT_FALSE(job.hooks.has_value());
        EXPECT_FALSE(job.last_run_at.has_value());
        EXPECT_EQ(job.created_at, rfc3339(clock.wall_now()));
        // Recomputed with the same clock value the command had; the value itself is pinned by the
        // test of next_run_time above.
        EXPECT_EQ(job.next_run_at, next_run_time(c.schedule, clock.wall_now())) << c.schedule;
        // Stops here on a mismatch, because the expected text below dereferences next_run_at
        // whenever last_line is empty.
        ASSERT_EQ(job.next_run_at.has_value(), c.last_line.empty()) << c.schedule;

        // Built from the stored job, since the id is unknown beforehand. The whole output is
        // compared, so the order of the lines counts: creation, retries, the optional encryption
        // line, then the next run or the reason there is none.
        std::string expected =
            "Job '" + job.name + "' created with ID: " + job.id + "\n" + "Max retries: -1, Backoff: 250ms\n";
        if (c.encryption)
            expected +=
                "In-transit encryption: flag recorded; the agent adds no encryption of its own (SFTP and FTPS jobs are "
                "encrypted by their protocol)\n";
        expected += c.last_line.empty() ? "Next run: " + *job.next_run_at + "\n" : c.last_line;
        EXPECT_EQ(out.str(), expected);
        EXPECT_EQ(err.str(), "");
    }
}

TEST(JobsCreate, RefusedOptionsStoreNothing) {
    struct Case {
        std::string schedule;
        std::optional<std::string> encryption;
        std::string error;
    };
    // The word oneshot is matched with its case: ONESHOT is taken for a cron text with one field.
    // "61 * * * *" has a valid field count and is refused for its minute. An empty encryption text
    // is refused too, whereas an absent one means no encryption.
    const std::vector<Case> cases = {
        {"ONESHOT", std::nullopt, "Invalid cron schedule 'ONESHOT': Expected 5-7 cron fields, got 1"},
        {"* * * *", std::nullopt, "Invalid cron schedule '* * * *': Expected 5-7 cron fields, got 4"},
        {"61 * * * *", std::nullopt, "Invalid cron schedule '61 * * * *': Invalid cron expression '61 * * * *': "},
        {"oneshot", "aes128", "Unsupported encryption type: aes128. Supported: aes256"},
        {"oneshot", "", "Unsupported encryption type: . Supported: aes256"},
    };
    // One store serves the whole table, so the single check after the loop covers the refusals
    // together.
    JobsFixture f;
    for (const auto& c : cases) {
        auto args = create_args("/a", "/b", c.schedule);
        args.encryption = c.encryption;
        std::ostringstream out, err;
        auto r = run_jobs_create(args, AgentConfig::defaults(), f.store, out, err);
        ASSERT_FALSE(r.ok()) << c.schedule;
        // Compares the beginning only, because the text after the last colon of the cron
        // expression error is not fixed by this test.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
        EXPECT_EQ(out.str() + err.str(), "");
    }
    EXPECT_TRUE(f.store.list_jobs()->empty());
}

TEST(JobsCreate, GivenNameAndAStoreThatRefuses) {
    JobsFixture f;
    auto args = create_args("/a", "/b", "oneshot");
    args.name = "nightly backup";
    std::ostringstream out, err;
    ASSERT_TRUE(run_jobs_create(args, AgentConfig::defaults(), f.store, out, err).ok());
    EXPECT_EQ(f.store.list_jobs()->front().name, "nightly backup");
    // rfind with position 0 can match at the start only, so this is a test for a prefix; the id
    // behind it varies.
    EXPECT_EQ(out.str().rfind("Job 'nightly backup' created with ID: ", 0), 0u);

    // The name is stored as given and printed with its control characters escaped.
    auto marked = create_args("/a", "/b", "oneshot");
    marked.name = "n\x1b[2J\nx";
    std::ostringstream out_marked, err_marked;
    ASSERT_TRUE(run_jobs_create(marked, AgentConfig::defaults(), f.store, out_marked, err_marked).ok());
    EXPECT_EQ(out_marked.str().rfind("Job 'n\\u{1b}[2J\\nx' created with ID: ", 0), 0u) << out_marked.str();
    ASSERT_TRUE(f.db.connection().execute("DELETE FROM jobs WHERE name != 'nightly backup'").ok());

    // The trigger aborts each insert into jobs with the text 'full', which must come back inside
    // the command's error. It is created after the two successful saves, as they would be refused
    // as well.
    ASSERT_TRUE(f.db.connection()
                    .execute("CREATE TRIGGER no_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'full'); END")
                    .ok());
    std::ostringstream out2, err2;
    auto r = run_jobs_create(args, AgentConfig::defaults(), f.store, out2, err2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to save job: full");
    // The summary must not appear before the job is saved, so a refused save leaves both streams
    // empty.
    EXPECT_EQ(out2.str() + err2.str(), "");
}

// A missing name is replaced by "job-" and the first eight characters of the id. An empty name
// counts as given and is kept, so the two must not be treated alike.
TEST(JobsCreate, DefaultNameIsTheFirstGroupOfTheId) {
    EXPECT_EQ(default_job_name(std::nullopt, "0123abcd-0000-4000-8000-000000000000"), "job-0123abcd");
    EXPECT_EQ(default_job_name(std::string(""), "0123abcd-0000"), "");
}

}  // namespace
}  // namespace vyn::cli
