// The import of the dashboard's job definitions: what a stored job holds, which definitions are
// stored, skipped or passed over, the log lines in list order, and the open failures.
#include "agent/job_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <regex>

#include "agent/log_target.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vyn::agent {
namespace {

namespace fs = std::filesystem;
using dashboard::JobConfig;

// Paths follow the name, so definition("s1", "a") copies /in/a to /out/a. A one-shot gets the cron
// text "0 2 * * *" too, which lets the tests see the import put "oneshot" in its place.
JobConfig definition(const std::string& id, const std::string& name, bool one_shot = false) {
    JobConfig c;
    c.id = id;
    c.name = name;
    c.schedule = "0 2 * * *";
    c.source = "/in/" + name;
    c.destination = "/out/" + name;
    c.protocol = "local";
    c.enabled = true;
    c.one_shot = one_shot;
    return c;
}

// The agent's lines as "LEVEL message".
std::vector<std::string> agent_lines(const test::LogCapture& logs) {
    return logs.leveled_messages(kAgentTarget);
}

bool is_v4_uuid(const std::string& text) {
    // The third group must open with 4 (the version) and the fourth with 8, 9, a or b (the
    // variant). Upper-case digits do not match.
    static const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text, kUuid);
}

class JobImportTest : public ::testing::Test {
protected:
    // Opening through Database::open is what builds the jobs table here; the import does not do
    // so. A failed open returns before db_ is set, and GoogleTest then skips the test body.
    void SetUp() override {
        auto opened = Database::open(path());
        ASSERT_TRUE(opened.ok()) << opened.error();
        db_.emplace(std::move(opened).value());
    }
    fs::path path() const { return dir_ / "agent.db"; }
    JobStore store() { return JobStore(db_->connection()); }

    // Each stored job as "server_id name schedule enabled next_run", by server id.
    std::vector<std::string> stored_rows() {
        auto jobs = store().list_jobs();
        EXPECT_TRUE(jobs.ok());
        std::vector<std::string> rows;
        // A missing optional value prints as "-". An enabled scheduled job therefore reads "s1 a 0
        // 2 * * * on -", the last dash saying that the import stored no next run time.
        for (const auto& j : *jobs) {
            rows.push_back(j.server_job_id.value_or("-") + " " + j.name + " " + j.schedule + " " +
                           (j.enabled ? "on" : "off") + " " + j.next_run_at.value_or("-"));
        }
        // The server id leads each row, so sorting makes the expected lists independent of the
        // order in which list_jobs returns the jobs.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Declared before db_ and so destroyed after it: the database is closed while its folder
    // object still exists.
    test::TempDir dir_;
    std::optional<Database> db_;
};

TEST_F(JobImportTest, StoredJobTakesTheDefinitionAndTheAgentDefaults) {
    JobConfig c = definition("srv-9", "nightly", true);
    c.enabled = false;
    c.protocol = "sftp";
    c.host = "files.test";
    c.port = 2222;
    c.username = "alice";
    c.password = "pw";
    c.private_key_path = "/keys/id";
    // This value does not reach the stored job, whose compression is expected to be "none" all the
    // same.
    c.compress = "zip";

    const auto before = std::chrono::system_clock::now();
    auto outcome = import_server_jobs(path(), {c});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // The job is disabled and still comes back here, because the import hands over new one-shots
    // whatever their enabled flag says.
    ASSERT_EQ(outcome->one_shot_jobs.size(), 1u);
    const ScheduledJob& job = outcome->one_shot_jobs[0];

    // The id and the creation time are made during the import, so they are taken from the result
    // and checked separately below. Members not set here keep the struct's defaults.
    ScheduledJob expected;
    expected.id = job.id;
    expected.name = "nightly";
    // The marker replaces the definition's own "0 2 * * *".
    expected.schedule = "oneshot";
    expected.source = "/in/nightly";
    expected.destination = "/out/nightly";
    expected.protocol = "sftp";
    expected.enabled = false;
    expected.created_at = job.created_at;
    expected.max_retries = 3;
    expected.retry_backoff_ms = 1000;
    expected.server_job_id = "srv-9";
    expected.host = "files.test";
    expected.port = 2222;
    expected.username = "alice";
    expected.password = "pw";
    expected.private_key_path = "/keys/id";
    expected.compression = "none";
    EXPECT_EQ(job, expected);
    EXPECT_TRUE(is_v4_uuid(job.id)) << job.id;
    auto created = parse_rfc3339(job.created_at);
    ASSERT_TRUE(created.ok()) << job.created_at;
    // The creation time is written in milliseconds while the clock may be finer, so a job made at
    // once can read slightly earlier than `before`. The extra second absorbs that.
    EXPECT_GE(*created + std::chrono::seconds(1), SysTime(before));

    // The row holds the same job, less what has no column.
    auto row = store().get_job(job.id);
    // Two layers are checked before the double dereference: the query must succeed, and it must
    // have found a row.
    ASSERT_TRUE(row.ok() && row->has_value());
    // Only the job returned by the import carries the password; a one-shot reloaded from the
    // database would lack it.
    expected.password.reset();
    EXPECT_EQ(**row, expected);

    // Every definition gets an id of its own, never the dashboard's.
    auto second = job_from_config(c);
    // The same definition is converted a second time, so differing ids show that the id is not
    // derived from the definition.
    EXPECT_NE(second.id, job.id);
    EXPECT_TRUE(is_v4_uuid(second.id));

    // Its creation time is the clock's wall time.
    vyn::test::FakeClock clock;
    clock.set_wall(*parse_rfc3339("2027-03-04T05:06:07.25Z"));
    // The text is normalised: "07.25Z" comes out with three decimals and a numeric offset, as
    // "07.250+00:00".
    EXPECT_EQ(job_from_config(c, clock).created_at, "2027-03-04T05:06:07.250+00:00");
}

TEST_F(JobImportTest, WhichDefinitionsAreStoredCountedAndRun) {
    // Each case starts from an empty table, imports `earlier`, and then measures a single call
    // with `configs`. All expectations but the stored rows concern that second call alone.
    struct Case {
        std::string name;
        std::vector<JobConfig> earlier;  // imported before the call under test
        std::vector<JobConfig> configs;
        int32_t imported;
        std::vector<std::string> one_shot;  // server ids
        std::vector<std::string> lines;     // the agent's lines of the call
        std::vector<std::string> rows;      // stored jobs after the call
    };
    JobConfig disabled_one_shot = definition("s1", "a", true);
    disabled_one_shot.enabled = false;
    // Name, source and one-shot flag all differ from the stored s1. The expected row is still the
    // old one, and nothing is returned to run: once a server id is stored, later edits to its
    // definition are ignored without a log line.
    JobConfig changed = definition("s1", "renamed", true);
    changed.source = "/elsewhere";
    // In the first case the lookup must also see rows added earlier in the same call: 'a' takes
    // s1, so 'b' with the same id is skipped, giving a count of 1 and one line.
    const std::vector<Case> cases = {
        {"same id twice in one list",
         {},
         {definition("s1", "a"), definition("s1", "b")},
         1,
         {},
         {"INFO Server sync: imported job 'a' (server_id=s1)"},
         {"s1 a 0 2 * * * on -"}},
        {"already stored, changed on the dashboard",
         {definition("s1", "a")},
         {changed},
         0,
         {},
         {},
         {"s1 a 0 2 * * * on -"}},
        {"one-shot with a schedule",
         {},
         {definition("s1", "a", true)},
         1,
         {"s1"},
         {"INFO Server sync: imported job 'a' (server_id=s1)"},
         {"s1 a oneshot on -"}},
        {"disabled one-shot",
         {},
         {disabled_one_shot},
         1,
         {"s1"},
         {"INFO Server sync: imported job 'a' (server_id=s1)"},
         {"s1 a oneshot off -"}},
        {"scheduled job",
         {},
         {definition("s1", "a"), definition("s2", "b", true)},
         2,
         {"s2"},
         {"INFO Server sync: imported job 'a' (server_id=s1)", "INFO Server sync: imported job 'b' (server_id=s2)"},
         {"s1 a 0 2 * * * on -", "s2 b oneshot on -"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse s1 and s2. Without this, a row left by one case would make the next
        // case's definition count as already stored.
        ASSERT_TRUE(db_->connection().execute("DELETE FROM jobs").ok());
        ASSERT_TRUE(import_server_jobs(path(), c.earlier).ok());
        // Capturing starts after the earlier import so that its lines stay out of the comparison.
        test::LogCapture logs("trace");
        auto outcome = import_server_jobs(path(), c.configs);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->imported, c.imported);
        std::vector<std::string> one_shot;
        // Jobs are compared by server id because their own ids differ on every run.
        for (const auto& j : outcome->one_shot_jobs) one_shot.push_back(j.server_job_id.value_or("-"));
        EXPECT_EQ(one_shot, c.one_shot);
        EXPECT_EQ(agent_lines(logs), c.lines);
        EXPECT_EQ(stored_rows(), c.rows);
    }
}

TEST_F(JobImportTest, DefinitionThatCannotBeStoredIsPassedOver) {
    // In SQLite, RAISE(ABORT) undoes only the failing INSERT and leaves the surrounding
    // transaction open. That is why s1 and s3 can still be committed around the refused s2.
    ASSERT_TRUE(db_->connection()
                    .execute("CREATE TRIGGER refuse BEFORE INSERT ON jobs WHEN NEW.server_job_id = 's2' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    test::LogCapture logs("trace");
    auto outcome =
        import_server_jobs(path(), {definition("s1", "a", true), definition("s2", "b", true), definition("s3", "c")});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->imported, 2);
    // The refused s2 is a one-shot too, but it must not be handed over to run, since no row exists
    // for it.
    ASSERT_EQ(outcome->one_shot_jobs.size(), 1u);
    EXPECT_EQ(outcome->one_shot_jobs[0].server_job_id, "s1");
    EXPECT_EQ(agent_lines(logs), (std::vector<std::string>{
                                     "INFO Server sync: imported job 'a' (server_id=s1)",
                                     "WARN Server sync: failed to import job: Failed to save job: refused",
                                     "INFO Server sync: imported job 'c' (server_id=s3)",
                                 }));
    EXPECT_EQ(stored_rows(), (std::vector<std::string>{"s1 a oneshot on -", "s3 c 0 2 * * * on -"}));
}

// The new definitions of a poll share one transaction: a failure that ends it (here a trigger's ROLLBACK;
// in practice a full disk or an I/O error) stores none of them, and each is reported, in list order.
TEST_F(JobImportTest, FailureThatEndsTheTransactionStoresNoneOfThePoll) {
    // This job is committed by an earlier call. It must survive the rollback below, and its repeat
    // in the next poll is skipped without a line.
    ASSERT_TRUE(import_server_jobs(path(), {definition("s0", "old")}).ok());
    // RAISE(ROLLBACK) ends the whole transaction, unlike ABORT. The insert of s1 that had already
    // succeeded is undone, and s3 must not slip in afterwards in a transaction of its own.
    ASSERT_TRUE(db_->connection()
                    .execute("CREATE TRIGGER refuse BEFORE INSERT ON jobs WHEN NEW.server_job_id = 's2' "
                             "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END")
                    .ok());
    test::LogCapture logs("trace");
    auto outcome = import_server_jobs(
        path(), {definition("s1", "a", true), definition("s0", "old"), definition("s2", "b"), definition("s3", "c")});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->imported, 0);
    EXPECT_TRUE(outcome->one_shot_jobs.empty());
    // The three lines stand for s1, s2 and s3 and share one reason. No success line appears for
    // s1, although its insert went through at first: success may be reported only once the
    // transaction has held.
    EXPECT_EQ(agent_lines(logs), (std::vector<std::string>{
                                     "WARN Server sync: failed to import job: Failed to save job: gone",
                                     "WARN Server sync: failed to import job: Failed to save job: gone",
                                     "WARN Server sync: failed to import job: Failed to save job: gone",
                                 }));
    EXPECT_EQ(stored_rows(), (std::vector<std::string>{"s0 old 0 2 * * * on -"}));
}

// A poll with nothing new only reads, so a write held elsewhere does not hold it up; one with new
// definitions waits for the write lock as long as the busy timeout allows, then fails only those.
TEST_F(JobImportTest, OnlyAPollWithNewDefinitionsWaitsForTheWriteLock) {
    ASSERT_TRUE(import_server_jobs(path(), {definition("s1", "a")}).ok());
    auto other = open_plain_connection(path());
    ASSERT_TRUE(other.ok()) << other.error();
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so every other
    // writer finds the database locked until the ROLLBACK below.
    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE").ok());
    test::LogCapture logs("trace");
    test::FakeClock clock;

    // Both entries name the stored s1, so no write lock is needed. A wait recorded by the clock
    // would mean the import had asked for it anyway.
    auto nothing_new = import_server_jobs(path(), {definition("s1", "a"), definition("s1", "a")}, clock);
    ASSERT_TRUE(nothing_new.ok()) << nothing_new.error();
    EXPECT_EQ(nothing_new->imported, 0);
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_TRUE(agent_lines(logs).empty());

    auto blocked = import_server_jobs(path(), {definition("s1", "a"), definition("s2", "b")}, clock);
    ASSERT_TRUE(blocked.ok()) << blocked.error();
    EXPECT_EQ(blocked->imported, 0);
    const auto waits = clock.waits();
    // The total is checked rather than the single waits, so the retry steps may change as long as
    // they add up to five seconds.
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), std::chrono::nanoseconds(0)), std::chrono::seconds(5));
    // There is one line, for s2 alone; the stored s1 is not reported as a failure.
    EXPECT_EQ(agent_lines(logs), std::vector<std::string>{
                                     "WARN Server sync: failed to import job: Failed to save job: database is locked"});
    ASSERT_TRUE(other->execute("ROLLBACK").ok());
    EXPECT_EQ(stored_rows(), (std::vector<std::string>{"s1 a 0 2 * * * on -"}));
}

// The removal of imported jobs is all or nothing: a job that cannot be removed midway (here a trigger's
// refusal) keeps every job of the call stored, the ones before it included; without the failure all go.
TEST_F(JobImportTest, RemovalTakesAllTheJobsOrNone) {
    auto outcome = import_server_jobs(
        path(), {definition("s1", "a", true), definition("s2", "b", true), definition("s3", "c", true)});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(outcome->one_shot_jobs.size(), 3u);
    // The refusal hits the middle job. ABORT undoes only that DELETE, so the removal has to roll
    // back by itself for the already deleted s1 to come back.
    ASSERT_TRUE(db_->connection()
                    .execute("CREATE TRIGGER refuse BEFORE DELETE ON jobs WHEN OLD.server_job_id = 's2' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    const std::vector<std::string> all = {"s1 a oneshot on -", "s2 b oneshot on -", "s3 c oneshot on -"};

    auto refused = remove_imported_jobs(path(), outcome->one_shot_jobs);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to delete job: refused");
    EXPECT_EQ(stored_rows(), all);

    ASSERT_TRUE(db_->connection().execute("DROP TRIGGER refuse").ok());
    // The same list is passed again, so this also shows that a refused removal can simply be
    // repeated.
    auto removed = remove_imported_jobs(path(), outcome->one_shot_jobs);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(stored_rows().empty());
}

// The import neither creates folders nor builds the schema: `start` did both before.
TEST(JobImportOpenTest, OpenFailsInAMissingFolderAndAFreshFileHasNoTables) {
    test::TempDir dir;
    test::LogCapture logs("trace");
    // SQLite creates a missing file but not a missing folder, so the open itself fails and the
    // error goes to the caller without a log line.
    auto missing = import_server_jobs(dir / "gone/agent.db", {definition("s1", "a")});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unable to open database file");
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_TRUE(logs.lines().empty());

    auto fresh = import_server_jobs(dir / "new.db", {definition("s1", "a")});
    // The open succeeds on an empty file, so the call as a whole succeeds too. The missing table
    // shows up as a failure of the single definition, at its lookup and before any insert.
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(fresh->imported, 0);
    EXPECT_TRUE(fs::exists(dir / "new.db"));
    EXPECT_EQ(agent_lines(logs),
              std::vector<std::string>{
                  "WARN Server sync: failed to import job: Failed to look up imported job: no such table: jobs"});
}

}  // namespace
}  // namespace vyn::agent
