// The job store: round trips, row rules, ordering, toggling, import skipping, runs and cascades.
#include "jobs/persistence.hpp"

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/sqlite_access.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

// Fixture that gives each test its own database file in its own temporary folder. Tests write
// through JobStore, or directly through the connection when a row must hold something JobStore
// would not write.
class JobStoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences an empty
    // db_.
    void SetUp() override {
        auto opened = Database::open(dir_ / "agent.db");
        ASSERT_TRUE(opened.ok()) << opened.error();
        db_.emplace(std::move(opened).value());
    }
    // Builds a new JobStore on each call, so a value read back cannot come from state kept in the
    // object that saved it.
    JobStore store() { return JobStore(db_->connection()); }
    db::Connection& conn() { return db_->connection(); }

    // A minimal job; the fields not set here keep their ScheduledJob defaults. Two jobs made
    // without created_at share the same time, so a test about ordering must pass its own times.
    static ScheduledJob job(const std::string& id, const std::string& created_at = "2026-12-17T03:00:00+00:00") {
        ScheduledJob j;
        j.id = id;
        j.name = "job " + id;
        j.schedule = "0 */5 * * * *";
        j.source = "/data/in.csv";
        j.destination = "/data/out.csv";
        j.protocol = "local";
        j.created_at = created_at;
        return j;
    }

    // Must stay declared before db_: members are destroyed in reverse order, so the database
    // closes before its folder goes away.
    test::TempDir dir_;
    // Optional because it is filled only in SetUp, and because one test closes it to edit the file
    // on disk and then opens it again.
    std::optional<Database> db_;
};

TEST_F(JobStoreTest, EveryFieldRoundTripsExceptTheUnstoredOnes) {
    ScheduledJob j = job("j1");
    j.enabled = false;
    j.last_run_at = "2026-12-17T03:05:00+00:00";
    j.next_run_at = "2026-12-17T03:10:00.5+00:00";
    j.max_retries = 5;
    j.retry_backoff_ms = 2500;
    j.encryption_enabled = true;
    // The largest 32-bit unsigned value must survive; RowRules shows that one more, 4294967296,
    // makes the row unreadable.
    j.max_bandwidth_mbps = 4294967295u;
    j.hooks = JobHooks{"echo pre", std::nullopt, "logger failed"};
    j.server_job_id = "srv-1";
    j.host = "files.example.test";
    j.port = 2222;
    j.username = "alice";
    j.password = "secret";
    j.private_key_path = "/home/alice/.ssh/id_ed25519";
    j.compression = "zip";
    j.compression_level = 9;
    j.exclude_patterns = std::vector<std::string>{"*.tmp", "**/cache/**"};
    ASSERT_TRUE(store().save_job(j).ok());

    auto back = store().get_job("j1");
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    // Three fields are not restored: the password comes back unset, compression as "none" and its
    // level unset. All others must compare equal, so a new field that is not stored fails here
    // only if the job above gives it a non-default value.
    ScheduledJob expected = j;
    expected.password.reset();
    expected.compression = "none";
    expected.compression_level.reset();
    EXPECT_EQ(**back, expected);

    // Empty exclusion list is not the same as none; a large back-off keeps its bit pattern.
    ScheduledJob k = job("j2");
    k.exclude_patterns = std::vector<std::string>{};
    // SQLite integers are signed 64-bit, so this value has to travel as -1 and be turned back on
    // reading. RowRules checks that second half with a planted -1.
    k.retry_backoff_ms = UINT64_MAX;
    ASSERT_TRUE(store().save_job(k).ok());
    auto k_back = store().get_job("j2");
    ASSERT_TRUE(k_back.ok() && k_back->has_value());
    EXPECT_EQ((*k_back)->exclude_patterns, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    EXPECT_EQ((*k_back)->retry_backoff_ms, UINT64_MAX);
    EXPECT_FALSE((*k_back)->hooks);
    EXPECT_EQ((*k_back)->compression, "none");

    // Looks at the raw column to fix the stored form: compact JSON without a blank after the
    // comma.
    auto stored = db::Statement::prepare(conn(), "SELECT exclude_patterns FROM jobs WHERE id = 'j1'");
    ASSERT_TRUE(*stored->step());
    EXPECT_EQ(stored->column_text(0), "[\"*.tmp\",\"**/cache/**\"]");
}

// Creation hours 1, 3 and 2 for a, b and c must list as b, c, a. That is newest first, and differs
// from both insertion order and id order, so neither can pass by accident.
TEST_F(JobStoreTest, DuplicateIdAndOrdering) {
    ASSERT_TRUE(store().save_job(job("a", "2026-12-17T01:00:00+00:00")).ok());
    ASSERT_TRUE(store().save_job(job("b", "2026-12-17T03:00:00+00:00")).ok());
    ASSERT_TRUE(store().save_job(job("c", "2026-12-17T02:00:00+00:00")).ok());
    // Only the id collides here; the creation time differs from that of the stored row.
    auto dup = store().save_job(job("a"));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "Failed to save job: UNIQUE constraint failed: jobs.id");
    auto all = store().list_jobs();
    ASSERT_TRUE(all.ok());
    std::vector<std::string> ids;
    for (const auto& j : *all) ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
    // An unknown id is not an error: the result is ok and holds an empty optional.
    EXPECT_FALSE(store().get_job("missing")->has_value());
}

// Plants odd values in one stored row and checks both readers. Some columns make the row
// unreadable: get_job then returns ok with an empty optional, while list_jobs fails as a whole.
// Others only lose the one field.
TEST_F(JobStoreTest, RowRules) {
    struct Case {
        // The SET clause of an UPDATE. Only the pointer is kept, so the text must outlive the
        // table.
        const char* update;
        bool readable;
        // Null for unreadable rows, where there is no job to look at; it is called only when
        // readable is true.
        void (*check)(const ScheduledJob&);
    };
    // Held in a named string because the case below stores only its c_str(). The 100000 nested
    // brackets must cost the job its patterns, not the row or the process.
    static const std::string deep_patterns =
        "exclude_patterns = '" + std::string(100000, '[') + std::string(100000, ']') + "'";
    // Limits are probed just past the edge: 2147483648 is one more than a signed 32-bit integer
    // holds. A port of 70000 exceeds 65535 but is merely dropped, so the job still loads.
    const std::vector<Case> cases = {
        {deep_patterns.c_str(), true, [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }},
        {"max_bandwidth_mbps = -1", false, nullptr},
        {"max_bandwidth_mbps = 4294967296", false, nullptr},
        {"enabled = 4294967296", false, nullptr},
        {"enabled = 'yes'", false, nullptr},
        {"max_retries = 2147483648", false, nullptr},
        {"next_run_at = x'00'", false, nullptr},  // TEXT affinity would turn a number into text
        {"name = x'41'", false, nullptr},
        {"retry_backoff_ms = -1", true, [](const ScheduledJob& j) { EXPECT_EQ(j.retry_backoff_ms, UINT64_MAX); }},
        {"hooks = 'not json'", true, [](const ScheduledJob& j) { EXPECT_FALSE(j.hooks); }},
        {"exclude_patterns = '{\"a\":1}'", true, [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }},
        {"exclude_patterns = '[\"a\", 1]'", true, [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }},
        {"port = 70000", true, [](const ScheduledJob& j) { EXPECT_FALSE(j.port); }},
        {"port = 'x'", true, [](const ScheduledJob& j) { EXPECT_FALSE(j.port); }},
        {"host = x'41'", true, [](const ScheduledJob& j) { EXPECT_FALSE(j.host); }},
        {"enabled = 2", true, [](const ScheduledJob& j) { EXPECT_TRUE(j.enabled); }},
    };
    for (const auto& c : cases) {
        // Leaves a single row per case, so a list_jobs failure can only come from the value
        // planted in it, and the id "r" can be used again.
        ASSERT_TRUE(conn().execute("DELETE FROM jobs").ok());
        ASSERT_TRUE(store().save_job(job("r")).ok());
        ASSERT_TRUE(conn().execute(std::string("UPDATE jobs SET ") + c.update).ok()) << c.update;
        auto got = store().get_job("r");
        ASSERT_TRUE(got.ok());
        auto listed = store().list_jobs();
        if (c.readable) {
            ASSERT_TRUE(got->has_value()) << c.update;
            c.check(**got);
            EXPECT_TRUE(listed.ok()) << c.update;
        } else {
            EXPECT_FALSE(got->has_value()) << c.update;
            ASSERT_FALSE(listed.ok()) << c.update;
            // rfind with position 0 matches only at the start, so this is a prefix check.
            EXPECT_EQ(listed.error().rfind("Failed to collect jobs: ", 0), 0u) << listed.error();
        }
    }
}

TEST_F(JobStoreTest, ADatabaseErrorWhileCollectingIsReportedSo) {
    // A pattern long enough to spill into an overflow page, the last column of the row: counting the
    // rows never reads it, reading the row does.
    ScheduledJob stored = job("c");
    stored.exclude_patterns = std::vector<std::string>{std::string(9000, 'Q')};
    ASSERT_TRUE(store().save_job(stored).ok());
    // Closes the connection before the file is edited, so no cached page can hide the damage.
    db_.reset();

    const auto path = dir_ / "agent.db";
    std::string bytes = test::read_file(path);
    // The SQLite header keeps the page size big-endian in bytes 16 and 17: 0x10 0x00 gives 4096.
    // The casts matter because a plain char may be negative from 0x80 up.
    const size_t page_size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    ASSERT_GE(page_size, 512u);
    bool broken = false;
    // An overflow page starts with the number of the next one, then the spilled bytes.
    for (size_t page = page_size; page + page_size <= bytes.size() && !broken; page += page_size) {
        // Skips the four-byte page number at the start of the page. The 512-byte minimum asserted
        // above leaves room for these 68 bytes.
        if (bytes.compare(page + 4, 64, std::string(64, 'Q')) == 0) {
            // Redirects the chain to page 2147483647, far past the end of the file. The literal
            // has no zero byte, so all four bytes are written.
            bytes.replace(page, 4, "\x7f\xff\xff\xff");
            broken = true;
        }
    }
    ASSERT_TRUE(broken) << "no overflow page found";
    test::write_file(path, bytes);

    auto reopened = Database::open(path);
    // Opening must still work: the error has to surface in list_jobs, while the row is read.
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    db_.emplace(std::move(reopened).value());
    auto listed = store().list_jobs();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().rfind("Failed to collect jobs: ", 0), 0u) << listed.error();
    EXPECT_NE(listed.error().find("malformed"), std::string::npos) << listed.error();
}

// Hooks are read from an object or from an array of exactly three entries. In an object, null and
// absent both mean unset and unknown keys are ignored even when repeated, but a repeated known key
// or a non-string value refuses the whole text.
TEST(JobHooksJson, ReaderTable) {
    struct Case {
        std::string text;
        // nullopt means the text is refused; JobHooks{} means it is accepted with no hook set.
        std::optional<JobHooks> expected;
    };
    const std::vector<Case> cases = {
        {R"({"pre_transfer":"a","post_transfer":"b","on_failure":"c"})", JobHooks{"a", "b", "c"}},
        {R"({"pre_transfer":null,"other":[1,2]})", JobHooks{}},
        {R"({})", JobHooks{}},
        {R"({"other":1,"other":2,"on_failure":"x"})", JobHooks{std::nullopt, std::nullopt, "x"}},
        {R"(["a",null,"c"])", JobHooks{"a", std::nullopt, "c"}},
        {R"({"pre_transfer":"a","pre_transfer":"b"})", std::nullopt},
        {R"({"pre_transfer":5})", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"(["a","b",3])", std::nullopt},
        {R"({"pre_transfer":"a"} x)", std::nullopt},
        {R"("text")", std::nullopt},
        {"  {\"on_failure\":\"z\"}  \n", JobHooks{std::nullopt, std::nullopt, "z"}},
        {"{\"other\":" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hooks_from_json(c.text), c.expected) << c.text;
    // The inner quotes need escaping and the middle hook is unset, so the round trip covers both.
    JobHooks h{"pre \"q\"", std::nullopt, "fail"};
    EXPECT_EQ(hooks_from_json(hooks_to_json(h)), h);
}

TEST_F(JobStoreTest, ToggleDeleteAndTimestamps) {
    // Toggling an unknown job is an error, whereas deleting it or updating its timestamps, further
    // down, succeeds and changes nothing.
    auto missing = store().toggle_job("nope/1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Job nope/1 not found");

    ASSERT_TRUE(store().save_job(job("t")).ok());
    // Two toggles must answer false and then true; as each call uses a new store, the first change
    // must have reached the database.
    EXPECT_EQ(*store().toggle_job("t"), false);
    EXPECT_EQ(*store().toggle_job("t"), true);

    EXPECT_TRUE(store().delete_job("nope").ok());
    EXPECT_TRUE(store().update_job_timestamps("nope", "x", "y").ok());
    ASSERT_TRUE(store().update_job_timestamps("t", "2026-12-17T03:00:00+00:00", std::nullopt).ok());
    auto t = store().get_job("t");
    EXPECT_EQ((*t)->last_run_at, std::optional<std::string>("2026-12-17T03:00:00+00:00"));
    EXPECT_FALSE((*t)->next_run_at);
    ASSERT_TRUE(store().delete_job("t").ok());
    EXPECT_FALSE(store().get_job("t")->has_value());
}

TEST_F(JobStoreTest, ImportSkipsKnownServerJobs) {
    ScheduledJob a = job("a");
    a.server_job_id = "srv-7";
    // The value tells whether a row was inserted; a skipped job is a success with false.
    EXPECT_EQ(*store().import_job(a), true);
    ScheduledJob again = job("a2");
    // The id differs from the first job, so only the shared server id can cause the skip.
    again.server_job_id = "srv-7";
    EXPECT_EQ(*store().import_job(again), false);
    EXPECT_EQ(*store().import_job(job("local-1")), true);
    EXPECT_EQ(store().list_jobs()->size(), 2u);
}

// SQLite calls this while it compiles a statement; denying the column makes any statement that
// reads it fail to prepare. The meaning of the text arguments depends on the action, and they may
// be null, so both are checked before a std::string is built from them.
int deny_server_job_id(void*, int action, const char* table, const char* column, const char*, const char*) {
    if (action == SQLITE_READ && table && column && std::string(table) == "jobs" &&
        std::string(column) == "server_job_id") {
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

TEST_F(JobStoreTest, ImportLookupFailureIsAFailureNotAnInsert) {
    sqlite3_set_authorizer(db::ConnectionTestAccess::handle(conn()), deny_server_job_id, nullptr);
    ScheduledJob a = job("a");
    a.server_job_id = "srv-1";
    auto r = store().import_job(a);
    // Removed before the asserts, since a failed ASSERT returns at once and list_jobs below must
    // run without the denial.
    sqlite3_set_authorizer(db::ConnectionTestAccess::handle(conn()), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to look up imported job: ", 0), 0u) << r.error();
    EXPECT_TRUE(store().list_jobs()->empty());
}

TEST_F(JobStoreTest, RunsAreStoredAndCascade) {
    ASSERT_TRUE(store().save_job(job("j")).ok());
    JobRun ok_run{
        "r1", "j", "2026-12-17T03:00:00+00:00", "2026-12-17T03:00:01+00:00", std::nullopt, JobRunStatus::Success};
    JobRun failed{"r2", "j", "2026-12-17T03:01:00+00:00", std::nullopt, "boom", JobRunStatus::Failed};
    ASSERT_TRUE(store().save_job_run(ok_run).ok());
    ASSERT_TRUE(store().save_job_run(failed).ok());
    auto statuses = db::Statement::prepare(conn(), "SELECT status FROM job_runs ORDER BY id");
    std::vector<std::string> got;
    while (*statuses->step()) got.push_back(statuses->column_text(0));
    EXPECT_EQ(got, (std::vector<std::string>{"success", "failed"}));

    // No job "nope" exists. SQLite enforces foreign keys only on connections that switch them on,
    // so this also shows that this connection does.
    JobRun orphan{"r3", "nope", "t", std::nullopt, std::nullopt, JobRunStatus::Failed};
    auto r = store().save_job_run(orphan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to save job run: FOREIGN KEY constraint failed");

    ASSERT_TRUE(store().delete_job("j").ok());
    // Both runs must have gone with their job, although only the job was deleted.
    auto count = db::Statement::prepare(conn(), "SELECT count(*) FROM job_runs");
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->column_int64(0), 0);
}

}  // namespace
}  // namespace vyn
