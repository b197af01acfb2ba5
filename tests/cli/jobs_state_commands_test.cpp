// `jobs list` table layout and the delete/enable/disable messages.
#include "cli/jobs_state_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace vyn::cli {
namespace {

// Leaves next_run_at and last_run_at unset; a test that wants the extra lines under a row sets
// them itself.
ScheduledJob make_job(std::string id, std::string name, bool enabled) {
    ScheduledJob j;
    j.id = std::move(id);
    j.name = std::move(name);
    j.schedule = "0 */5 * * * *";
    j.source = "/src";
    j.destination = "/dst";
    j.protocol = "local";
    j.enabled = enabled;
    j.created_at = "2026-12-17T03:00:00+00:00";
    return j;
}

// The columns are 12, 20, 12, 30 and 30 characters wide, 104 in sum, which is the length of the
// dashes; the four separating spaces are not counted. Schedule, source and destination are cut to
// their width, but a name of 25 characters is printed whole and pushes the rest of its row to the
// right.
TEST(JobsList, TableCellsAreCutAndPaddedByCharacters) {
    ScheduledJob a = make_job("a", std::string(25, 'n'), true);
    a.schedule = "123456789012";  // 12 characters: whole
    a.source = std::string(30, 's');
    // The é takes two bytes but counts as one character: 3 + 40 makes 43, over the limit of 30.
    // What remains is 27 characters, the first 3 and 24 of the x, plus three dots. Counting bytes
    // would keep one x less.
    a.destination = "/d\xc3\xa9" + std::string(40, 'x');  // multibyte, longer than 30 characters
    a.next_run_at = "2026-12-17T03:05:00+00:00";
    a.last_run_at = "2026-12-17T03:00:00+00:00";
    ScheduledJob b = make_job("b", "short", false);
    // The cut leaves room for the dots: nine characters and "..." fill the width of 12. In the
    // same way the source of 31 characters keeps 27.
    b.schedule = "1234567890123";  // 13 characters: cut
    b.source = std::string(31, 's');

    std::string table = format_job_table({a, b}, false);
    std::istringstream lines(table);
    // Read in printing order. Job a has both times, so two indented lines follow its row; b has
    // neither and takes one line.
    std::string title, header, dashes, row_a, next, last, row_b;
    std::getline(lines, title);
    std::getline(lines, header);
    std::getline(lines, dashes);
    std::getline(lines, row_a);
    std::getline(lines, next);
    std::getline(lines, last);
    std::getline(lines, row_b);
    EXPECT_EQ(title, "Scheduled Jobs (2/2):");
    EXPECT_EQ(header,
              "Status       Name                 Schedule     Source                         "
              "Destination" +
                  std::string(19, ' '));
    EXPECT_EQ(dashes, std::string(104, '-'));
    EXPECT_EQ(row_a, "Enabled      " + std::string(25, 'n') + " 123456789012 " + std::string(30, 's') + " /d\xc3\xa9" +
                         std::string(24, 'x') + "...");
    EXPECT_EQ(next, "            Next run: 2026-12-17T03:05:00+00:00");
    EXPECT_EQ(last, "            Last run: 2026-12-17T03:00:00+00:00");
    EXPECT_EQ(row_b, "Disabled     short                123456789... " + std::string(27, 's') + "... /dst" +
                         std::string(26, ' '));

    // The flag keeps enabled jobs only. Both given jobs are disabled, so the title counts 0 shown
    // of 2, and just the title, the header and the dashes are printed.
    std::string enabled_only = format_job_table({b, b}, true);
    EXPECT_EQ(enabled_only.substr(0, enabled_only.find('\n')), "Scheduled Jobs (0/2):");
    EXPECT_EQ(std::count(enabled_only.begin(), enabled_only.end(), '\n'), 3);
}

TEST(JobsList, ValuesFromOutsideCannotDriveTheTerminal) {
    // A name that would clear the screen, a source that would start a line of its own.
    ScheduledJob j = make_job("x", "n\x1b[2J\x1b]0;t\x07", true);
    j.schedule = "oneshot";
    j.source = "/in/a\nb";
    j.destination = "/out/" + std::string(30, 'd') + "\r";
    j.next_run_at = "soon\xc2\x9b";
    std::string table = format_job_table({j}, false);
    std::istringstream lines(table);
    std::string title, header, dashes, row, next, end;
    std::getline(lines, title);
    std::getline(lines, header);
    std::getline(lines, dashes);
    std::getline(lines, row);
    std::getline(lines, next);
    // Nothing may follow the next-run line: the line break in the source has not produced a line,
    // and no last run is set.
    EXPECT_FALSE(std::getline(lines, end));
    // Escaping comes before measuring. The escaped source is 8 characters long and gets 22 spaces
    // to reach 30; padding the raw text first would shift the columns.
    EXPECT_EQ(row, "Enabled      n\\u{1b}[2J\\u{1b}]0;t\\u{7} oneshot      /in/a\\nb" + std::string(22, ' ') +
                       " /out/" + std::string(22, 'd') + "...");
    EXPECT_EQ(next, "            Next run: soon\\u{9b}");
}

TEST(JobsStateCommands, MessagesAndStates) {
    test::TempDir dir;
    auto db = Database::open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    const JobStore store(db->connection());
    std::ostringstream out;
    ASSERT_TRUE(run_jobs_list(false, store, out).ok());
    EXPECT_EQ(out.str(), "No scheduled jobs found.\n");
    ASSERT_TRUE(store.save_job(make_job("j1", "one", false)).ok());

    struct Step {
        // The three commands share this signature, so one table can mix them.
        Result<void, std::string> (*command)(const std::string&, const JobStore&, std::ostream&);
        std::string id;
        std::string printed;
        std::string error;
    };
    // The steps run in order on one store and build on each other, starting from a disabled j1;
    // reordering them changes the expected messages. Enabling or disabling an unknown id is an
    // error, whereas deleting one succeeds and prints the same line as a real deletion.
    const std::vector<Step> steps = {
        {run_jobs_disable, "j1", "Job j1 was already disabled.\n", ""},
        {run_jobs_enable, "j1", "Job j1 enabled.\n", ""},
        {run_jobs_enable, "j1", "Job j1 was already enabled.\n", ""},
        {run_jobs_disable, "j1", "Job j1 disabled.\n", ""},
        {run_jobs_enable, "nope", "", "Job nope not found"},
        {run_jobs_disable, "nope", "", "Job nope not found"},
        {run_jobs_delete, "nope", "Job nope deleted.\n", ""},
        {run_jobs_delete, "j1", "Job j1 deleted.\n", ""},
        {run_jobs_delete, "a\x1b[2J\nb", "Job a\\u{1b}[2J\\nb deleted.\n", ""},
    };
    for (const auto& s : steps) {
        std::ostringstream o;
        auto r = s.command(s.id, store, o);
        EXPECT_EQ(o.str(), s.printed);
        if (s.error.empty()) {
            // The streamed error is evaluated only if the expectation fails, so r.error() is not
            // called on a successful result.
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), s.error);
        }
    }
    EXPECT_TRUE(store.list_jobs()->empty());
}

}  // namespace
}  // namespace vyn::cli
