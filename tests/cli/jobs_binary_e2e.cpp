// `jobs create` and `jobs run-now` through the real binary, on a private configuration folder and
// without a dashboard.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "jobs/persistence.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::run_cli;
using test::TempDir;
using test::without_log_lines;

// The id from "Job '{}' created with ID: {}".
std::string created_id(const std::string& out) {
    // Has to match the printed text letter for letter, including both outer spaces, since the id
    // is taken from directly behind it.
    const std::string marker = " created with ID: ";
    auto pos = out.find(marker);
    if (pos == std::string::npos) return "";
    // The callers expect an id of 36 characters. substr stops at the end of the text, so a shorter
    // output yields a shorter string, which a size check then catches, as it does the empty string
    // returned above.
    return out.substr(pos + marker.size(), 36);
}

TEST(JobsBinary, CreateThenList) {
    // Each call starts a new process, so what `list` shows later can only have come through files
    // under this folder.
    TempDir home;
    auto created = run_cli(home.path(), {"jobs", "create", "-n", "copy", "-s", "/srv/in", "--destination", "/srv/out",
                                         "--schedule", "oneshot", "--enabled"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.err, "");
    std::string id = created_id(created.out);
    ASSERT_EQ(id.size(), 36u) << created.out;
    // Compared as a whole once log lines are removed. The 3 and the 1000 were not given on the
    // command line, so they show the defaults arriving in the command.
    EXPECT_EQ(without_log_lines(created.out), "Job 'copy' created with ID: " + id +
                                                  "\nMax retries: 3, Backoff: 1000ms\n"
                                                  "Job disabled - next run will be calculated when enabled\n");

    auto listed = run_cli(home.path(), {"jobs", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::string table = without_log_lines(listed.out);
    // rfind with position 0 can match only at the start, so this asks whether the table begins
    // with the heading.
    EXPECT_EQ(table.rfind("Scheduled Jobs (1/1):\n", 0), 0u) << table;
    EXPECT_NE(table.find("Enabled      copy                 oneshot      /srv/in"), std::string::npos) << table;

    // The grammar takes any text as a schedule, so four cron fields get past the parser and fail
    // in the command itself. That is why the status is 1 and not the 2 of a usage error.
    auto bad = run_cli(home.path(), {"jobs", "create", "-s", "/a", "-d", "/b", "--schedule", "* * * *"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Error: \"Invalid cron schedule '* * * *': Expected 5-7 cron fields, got 4\"\n");
    EXPECT_EQ(without_log_lines(bad.out), "");
    // The count is still one, so the refused job left no row behind.
    EXPECT_EQ(without_log_lines(run_cli(home.path(), {"jobs", "list"}).out).rfind("Scheduled Jobs (1/1):", 0), 0u);
}

// The grammar has no hooks option: hooks reach a stored job only through its row.
void set_hooks(const TempDir& home, const std::string& id, const JobHooks& hooks) {
    // The database must already exist with the job in it, so `jobs create` has to run first. The
    // ASSERT macros return from the function they stand in, which requires it to return void.
    auto conn = open_plain_connection(home / "vyn-agent/agent.db");
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto stmt = db::Statement::prepare(*conn, "UPDATE jobs SET hooks = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    // The values are bound in the order of the placeholders: hooks to ?1, id to ?2.
    ASSERT_TRUE(stmt->bind_all(hooks_to_json(hooks), id).ok());
    // Only this step changes the row. SQLite also reports success when no row matches, so a wrong
    // id would show up later as missing hook output.
    ASSERT_TRUE(stmt->step().ok());
}

// The VYN_* lines of a hook's `env` dump.
std::map<std::string, std::string> hook_env(const std::filesystem::path& file) {
    std::map<std::string, std::string> vars;
    std::istringstream in(test::read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VYN_", 0) != 0) continue;
        auto eq = line.find('=');
        // Splits at the first '=', so a value that contains one stays whole: "VYN_STATUS=queued"
        // gives the key VYN_STATUS and the value queued.
        vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

TEST(JobsBinary, RunNowRunsTheStoredHooks) {
    TempDir home;
    const auto source = home / "in.txt";
    const auto destination = home / "out.txt";
    test::write_file(source, "twelve bytes");
    // With zero retries the failing run further down has no backoff to wait for.
    auto created = run_cli(home.path(), {"jobs", "create", "-s", source.string(), "-d", destination.string(),
                                         "--schedule", "oneshot", "--max-retries", "0"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string id = created_id(created.out);
    // Each hook writes to a file of its own, so the files present afterwards tell which hooks ran.
    set_hooks(home, id,
              {"env > " + (home / "pre.env").string(), "env > " + (home / "post.env").string(),
               "env > " + (home / "failed.env").string()});

    auto ran = run_cli(home.path(), {"jobs", "run-now", "--id", id});
    ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "");
    const std::string printed = without_log_lines(ran.out);
    const std::string lead = "Running job " + id + " immediately...\nJob completed successfully. Run ID: ";
    EXPECT_EQ(printed.rfind(lead, 0), 0u) << printed;
    // 37 is the run id of 36 characters and the closing line break, so nothing may follow them.
    EXPECT_EQ(printed.size(), lead.size() + 37) << printed;
    EXPECT_EQ(test::read_file(destination), "twelve bytes");

    auto pre = hook_env(home / "pre.env");
    auto post = hook_env(home / "post.env");
    EXPECT_EQ(pre["VYN_SOURCE_PATH"], source.string());
    EXPECT_EQ(pre["VYN_DEST_PATH"], destination.string());
    EXPECT_EQ(pre["VYN_STATUS"], "queued");
    EXPECT_EQ(pre["VYN_BYTES_TRANSFERRED"], "0");
    EXPECT_EQ(pre["VYN_TRANSFER_ID"].size(), 36u);
    // Both hooks must see the same transfer. Indexing a map adds a missing key with an empty
    // value, so the byte count of `post` must not be read this way before the contains() check
    // below.
    EXPECT_EQ(post["VYN_TRANSFER_ID"], pre["VYN_TRANSFER_ID"]);
    EXPECT_EQ(post["VYN_STATUS"], "completed");
    // The byte count is the executor's affair; here only that it is passed.
    EXPECT_TRUE(post.contains("VYN_BYTES_TRANSFERRED"));
    // Checked before the second run, so that the file found at the end must come from that one.
    EXPECT_FALSE(std::filesystem::exists(home / "failed.env"));

    // The same job once its source is gone: the failure hook runs and the command fails.
    std::filesystem::remove(source);
    auto failed = run_cli(home.path(), {"jobs", "run-now", "--id", id});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(without_log_lines(failed.out), "Running job " + id + " immediately...\n");
    std::istringstream err_lines(failed.err);
    std::string job_failed, error_line, extra;
    std::getline(err_lines, job_failed);
    std::getline(err_lines, error_line);
    // Standard error must consist of exactly two lines, so a third read has to fail.
    EXPECT_FALSE(std::getline(err_lines, extra));
    ASSERT_EQ(job_failed.rfind("Job failed: Transfer failed: ", 0), 0u) << failed.err;
    // 12 is the length of "Job failed: ". The rest of that line must reappear unchanged inside the
    // final error.
    EXPECT_EQ(error_line, "Error: \"Job execution failed: " + job_failed.substr(12) + "\"");
    EXPECT_EQ(hook_env(home / "failed.env")["VYN_STATUS"], "failed");
}

}  // namespace
}  // namespace vyn
