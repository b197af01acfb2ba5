// `dead-letters` listings and `retry`: the accepted transfer ids, the lookup, the state check and what
// retry prints, on a temporary database.
#include "cli/dead_letters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "db/transfer_rows.hpp"
#include "db/transfers_fixture.hpp"

namespace vyn::cli {
namespace {

// Exercises the dead-letter listing and the retry command in-process: rows go into a database with
// chosen states and times, and the text written to string streams is compared with literals. A
// failed listing is folded into the same string as its output, while a retry is judged by its
// result, its normal output and its error output together. The id check is tested apart, as it
// needs just the text and no database.
constexpr const char* kHint = "Use 'vyn-agent-cli retry --transfer-id <id>' to retry a transfer.\n";
const std::string kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

struct Fixture : test::TransfersFixture {
    // Gives the listing on success and the prefixed error text on failure, so a test compares one
    // string for either outcome. Each call queries again and sees changes made since.
    std::string dead_letters() {
        std::ostringstream out;
        auto r = list_dead_letters(db, out);
        return r ? out.str() : "error: " + r.error().debug;
    }
};

// The one row is failed, not dead_letter, so the listing must find nothing although the table has
// a row.
TEST(DeadLetters, NoRowsPrintsTheNoteAndTheHint) {
    Fixture f;
    f.insert(kId, "failed", "2026-12-17T01:00:00Z");
    EXPECT_EQ(f.dead_letters(), std::string("No dead letter transfers found.\n\n"
                                            "Note: Dead letter transfers are transfers that failed after max "
                                            "retries.\n") +
                                    kHint);
}

TEST(DeadLetters, ListsDeadLettersNewestFirst) {
    Fixture f;
    f.insert(kId, "dead_letter", "2026-12-17T01:00:00Z");
    f.insert("t-other", "failed", "2026-12-17T09:00:00Z");
    // The literal is split because a hex escape takes in the hex digits that follow it, and the e
    // of the next part is one.
    std::string long_source =
        "/donn\xc3\xa9"
        "es/";
    // The source is 9 + 30 = 39 characters, past the 30-character column. The expected cell keeps
    // 9 + 18 = 27 and adds three dots, which makes 30. Each added character is two bytes, so
    // counting bytes would cut too early.
    for (int i = 0; i < 30; ++i) long_source += "\xc3\xa9";
    // NULL in the byte count and the error text leaves out those two detail lines for this row.
    // The destination is 5 + 25 = 30 characters, exactly the column width, so it is shown uncut.
    f.exec(
        "INSERT INTO transfers (id, source, destination, protocol, status, bytes_transferred, created_at, "
        "error_message) VALUES ('t-2', '" +
        long_source + "', '/dst/" + std::string(25, 'b') +
        "', 'ftp', 'dead_letter', NULL, '2026-12-17T02:00:00Z', "
        "NULL)");

    std::string cut =
        "/donn\xc3\xa9"
        "es/";
    for (int i = 0; i < 18; ++i) cut += "\xc3\xa9";
    EXPECT_EQ(f.dead_letters(),
              "Dead Letter Transfers (2):\n"
              "ID" +
                  std::string(38, ' ') + " Protocol             Source                         Destination" +
                  std::string(19, ' ') + "\n" + std::string(120, '-') + "\n" + "t-2" + std::string(37, ' ') +
                  " ftp                  " + cut + "... /dst/" + std::string(25, 'b') +
                  "\n"
                  "            Created: 2026-12-17T02:00:00Z\n" +
                  kId + "     sftp                 /in/a" + std::string(25, ' ') + " /out/a" + std::string(24, ' ') +
                  "\n" +
                  "            Transferred: 40 bytes\n"
                  "            Created: 2026-12-17T01:00:00Z\n"
                  "            Error: timed out\n"
                  "\n" +
                  kHint);

    // SQLite keeps 1.5 as a real even in an integer column. One such value fails the whole
    // listing, although the other row is readable.
    f.exec("UPDATE transfers SET bytes_transferred = 1.5 WHERE id = 't-2'");
    EXPECT_EQ(f.dead_letters(),
              "error: \"Failed to get dead letter transfers: Invalid column type Real at index: 5, name: "
              "bytes_transferred\"");
}

// Cells and detail lines come from the database: their control characters are shown escaped, never sent.
TEST(DeadLetters, ControlCharactersInRowsAreEscaped) {
    Fixture f;
    f.exec(
        "INSERT INTO transfers (id, source, destination, protocol, status, bytes_transferred, created_at, "
        "error_message) VALUES ('t-\x1b[2J', '/in/\x1b]0;x\x07', '/out/\r', 'sf\ntp', 'dead_letter', NULL, "
        "'2026-12-17T02:00:00Z', 'line1\nline2\x1b[31m')");
    const std::string out = f.dead_letters();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    // Line feeds cannot be ruled out like the two characters above, since the listing has its own;
    // these fragments show that those in the data became text.
    for (const char* escaped :
         {"t-\\u{1b}[2J", "/in/\\u{1b}]0;x\\u{7}", "/out/\\r", "sf\\ntp", "Error: line1\\nline2\\u{1b}[31m\n"}) {
        EXPECT_NE(out.find(escaped), std::string::npos) << escaped << "\n" << out;
    }
}

TEST(Retry, TransferIdMustBeAUuid) {
    struct Case {
        std::string id;
        std::string error;  // empty: accepted
    };
    // Accepted are the hyphenated form in either case, 32 bare digits, and the hyphenated form in
    // braces or after urn:uuid:. A bad character is reported ahead of wrong groups, as t-1 shows,
    // and positions count from 1: the one after 35 good characters is at 36.
    const std::vector<Case> cases = {
        {kId, ""},
        {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", ""},
        {"3f2504e04f8941d39a0c0305e82c3301", ""},
        {"{" + kId + "}", ""},
        {"urn:uuid:" + kId, ""},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"abc", "invalid length: expected length 32 for simple format, found 3"},
        {"t-1", "invalid character: found `t` at 1"},
        {"3f2504e0-4f89-41d3-9a0c-0305e82c330\xc3\xa9", "invalid character: found `\xc3\xa9` at 36"},
        {"3f2504e0-4f89-41d3-9a0c", "invalid group count: expected 5, found 4"},
        {"3f2504e0-4f89-41d3-9a0c-0305e82c-3301", "invalid group count: expected 5, found 6"},
        {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", "invalid group length in group 5: expected 12, found 13"},
        {"3f2504e-04f89-41d3-9a0c-0305e82c3301", "invalid group length in group 1: expected 8, found 7"},
        {"{" + kId, "failed to parse a UUID"},
        {"{3f2504e04f8941d39a0c0305e82c3301}", "failed to parse a UUID"},
    };
    for (const auto& c : cases) {
        auto r = check_transfer_id(c.id);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.id;
        } else {
            ASSERT_FALSE(r.ok()) << c.id;
            EXPECT_EQ(r.error().debug, "\"Invalid transfer ID: " + c.error + "\"") << c.id;
        }
    }
}

// The cases share one database and their order matters: the fourth turns the row from dead_letter
// to queued, and the fifth must then be refused for that new state. The upper-case id is a valid
// form but is looked up as typed, so it finds nothing.
TEST(Retry, ResetsOnlyADeadLetterAndOnlyOnce) {
    Fixture f;
    const std::string failed_id = "0f2504e0-4f89-41d3-9a0c-0305e82c3301";
    f.insert(kId, "dead_letter", "2026-12-17T01:00:00Z");
    f.insert(failed_id, "failed", "2026-12-17T02:00:00Z");

    struct Case {
        const char* what;
        std::string id;
        std::string out, err, error;  // error empty: success
    };
    const std::string queued = "Transfer " + kId +
                               " queued for retry.\nNote: The agent does not run transfers from this table by itself; "
                               "run the job again to send it.\n"
                               "To run immediately, use: vyn-agent-cli jobs run-now --id <job-id>\n";
    const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::vector<Case> cases = {
        {"absent", "1f2504e0-4f89-41d3-9a0c-0305e82c3301", "",
         "Error: Transfer not found: 1f2504e0-4f89-41d3-9a0c-0305e82c3301\n", "\"Transfer not found\""},
        {"matched as typed", upper, "", "Error: Transfer not found: " + upper + "\n", "\"Transfer not found\""},
        {"wrong state", failed_id, "",
         "Error: Transfer is not in dead letter state (current status: failed)\n"
         "Only dead letter transfers can be retried.\n",
         "\"Invalid transfer state\""},
        {"dead letter", kId, queued, "", ""},
        {"second retry", kId, "",
         "Error: Transfer is not in dead letter state (current status: queued)\n"
         "Only dead letter transfers can be retried.\n",
         "\"Invalid transfer state\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        auto r = retry_transfer(f.db, c.id, out, err);
        EXPECT_EQ(r ? "" : r.error().debug, c.error) << c.what;
        EXPECT_EQ(out.str(), c.out) << c.what;
        EXPECT_EQ(err.str(), c.err) << c.what;
    }
    // The refused retry must leave the failed row as it was, and the reset row must be gone from
    // the listing. The 32 characters are the whole first line with its newline.
    EXPECT_EQ(db::transfer_status(f.db.connection(), failed_id).value(), std::optional<std::string>("failed"));
    EXPECT_EQ(f.dead_letters().substr(0, 32), "No dead letter transfers found.\n");
}

}  // namespace
}  // namespace vyn::cli
