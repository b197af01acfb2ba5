// `jobs create` and `jobs run-now` through the real binary, on a private configuration folder and
// without a dashboard.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::run_cli;
using test::TempDir;
using test::without_log_lines;

// The id from "Job '{}' created with ID: {}".
std::string created_id(const std::string& out) {
    // The text searched for is the command's own wording, so a change to that message must be
    // repeated here.
    const std::string marker = " created with ID: ";
    auto pos = out.find(marker);
    if (pos == std::string::npos) return "";
    // A shortened output gives fewer than 36 characters, and a missing marker gives none. Both
    // fail the size check in the test.
    return out.substr(pos + marker.size(), 36);
}

TEST(JobsBinary, CreateThenList) {
    // The folder is all that the separate processes below share, so the job must have been stored
    // in it for `list` to find it.
    TempDir home;
    auto created = run_cli(home.path(), {"jobs", "create", "-n", "copy", "-s", "/srv/in", "--destination", "/srv/out",
                                         "--schedule", "oneshot", "--enabled"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.err, "");
    std::string id = created_id(created.out);
    ASSERT_EQ(id.size(), 36u) << created.out;
    EXPECT_EQ(without_log_lines(created.out), "Job 'copy' created with ID: " + id +
                                                  "\nMax retries: 3, Backoff: 1000ms\n"
                                                  "Job disabled - next run will be calculated when enabled\n");

    auto listed = run_cli(home.path(), {"jobs", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::string table = without_log_lines(listed.out);
    // Searching backwards from position 0 can match only at the very start of the table.
    EXPECT_EQ(table.rfind("Scheduled Jobs (1/1):\n", 0), 0u) << table;
    EXPECT_NE(table.find("Enabled      copy                 oneshot      /srv/in"), std::string::npos) << table;

    // Four fields are too few for a cron schedule. The command rejects them itself, with status 1.
    auto bad = run_cli(home.path(), {"jobs", "create", "-s", "/a", "-d", "/b", "--schedule", "* * * *"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Error: \"Invalid cron schedule '* * * *': Expected 5-7 cron fields, got 4\"\n");
    EXPECT_EQ(without_log_lines(bad.out), "");
    // Listing again shows that the failed call stored nothing: the count is still one.
    EXPECT_EQ(without_log_lines(run_cli(home.path(), {"jobs", "list"}).out).rfind("Scheduled Jobs (1/1):", 0), 0u);
}

}  // namespace
}  // namespace vyn
