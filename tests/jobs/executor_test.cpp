// The executor's road: attempts, retries and back-off, hooks, packing, dead letters, failure texts.
#include "jobs/executor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <functional>

#include "common/time.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/now_rfc3339.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// A handler whose transfers succeed or fail from a script, one entry per attempt.
struct Script {
    // Taken from the front, one per attempt. Once the queue is empty further attempts succeed, so
    // a default Script describes a handler that does not fail.
    std::deque<std::optional<std::string>> results;  // nullopt: success; text: TransferFailed(text)
    std::vector<std::string> sent{};
    // Counts calls of the build_handler seam, not transfers; the two differ when a run ends after
    // building a handler but before sending.
    int builds = 0;
    // An attempt that finds this queue empty makes no progress reports at all.
    std::deque<std::vector<uint64_t>> reports{};     // byte counts each attempt reports, in order
    std::function<void()> during{};                  // runs inside each transfer, after its reports
    std::vector<std::optional<uint64_t>> offsets{};  // per attempt: the resume offset, none for a transfer
    std::chrono::milliseconds report_every{0};       // how far the clock moves before each report
    // The seams hold a pointer to this clock, so the Script has to outlive the execute_job call
    // that uses it.
    test::FakeClock clock{};                         // the run's clock: retry waits pass at once
};

class ScriptedHandler : public ProtocolHandler {
public:
    // The handler keeps only a reference. A new handler is built for each attempt, so the place in
    // the script must live outside it or every attempt would replay the first entry.
    explicit ScriptedHandler(Script& script) : script_(script) {}
    // Destination, throttle and stop token are ignored. The missing offset passed on here lets a
    // test tell a plain transfer from a resume at offset 0.
    Result<void, ProtocolError> transfer(const std::string& source, const std::string&, ProgressCallback progress,
                                         Throttle*, std::stop_token) override {
        return run(source, progress, std::nullopt);
    }
    Result<void, ProtocolError> transfer_with_resume(const std::string& source, const std::string&,
                                                     ProgressCallback progress, Throttle*, std::uint64_t offset,
                                                     std::stop_token) override {
        return run(source, progress, offset);
    }

private:
    // Plays one attempt in a fixed order: record the call, send the reports, run the during
    // callback, then take the outcome. A source changed by the callback therefore changes after
    // the last byte count is known but before the attempt ends.
    Result<void, ProtocolError> run(const std::string& source, const ProgressCallback& progress,
                                    std::optional<uint64_t> offset) {
        script_.sent.push_back(source);
        script_.offsets.push_back(offset);
        if (!script_.reports.empty()) {
            for (uint64_t done : script_.reports.front()) {
                // Time moves before the report, so with a 1 ms step the first report arrives at 1
                // ms and the n-th at n ms.
                script_.clock.advance(script_.report_every);
                progress(done, 0);
            }
            script_.reports.pop_front();
        }
        if (script_.during) script_.during();
        // An empty optional means success both when scripted and when the queue has run out. The
        // entry is copied before the pop because the pop destroys the front element.
        auto next = script_.results.empty() ? std::optional<std::string>() : script_.results.front();
        if (!script_.results.empty()) script_.results.pop_front();
        if (next) return Err(ProtocolError::transfer_failed(*next));
        return ok();
    }

    Script& script_;
};

// Replaces the handler factory and the clock and leaves the other seams at their defaults. Both
// replacements refer to the caller's script, which must stay alive while the seams are in use.
ExecutorSeams scripted(Script& script) {
    ExecutorSeams seams;
    seams.build_handler = [&script](const ScheduledJob&) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
        ++script.builds;
        return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<ScriptedHandler>(script)));
    };
    seams.clock = &script.clock;
    return seams;
}

// The retry waits of a run, in milliseconds.
std::vector<uint64_t> waits_ms(const test::FakeClock& clock) {
    // Waits are cut down to whole milliseconds, the unit in which back-off is configured, so they
    // compare directly with retry_backoff_ms.
    std::vector<uint64_t> out;
    for (auto wait : clock.waits()) {
        out.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    }
    return out;
}

// Builds the job but creates no files: a test using the real local handler must write the source
// and make the out folder itself. Retry settings stay at the ScheduledJob defaults unless a test
// sets them.
ScheduledJob job_between(const TempDir& dir, const std::string& source_name = "in.txt") {
    ScheduledJob job;
    job.id = "job-1";
    job.name = "test";
    job.schedule = "0 * * * * *";
    job.source = (dir / source_name).string();
    job.destination = (dir / "out" / source_name).string();
    job.protocol = "local";
    job.created_at = test::now_rfc3339();
    // Packing is off here so that the source path and byte counts stay as given; tests about
    // packing set this field themselves.
    job.compression = "none";
    return job;
}

// Hooks that append their status and environment to a file.
JobHooks recording_hooks(const TempDir& dir) {
    std::string log = (dir / "hooks.log").string();
    // The variables are left unexpanded in the command text, so each line shows the environment
    // its hook received when it ran. Appending with >> keeps the lines in the order the hooks ran.
    auto line = [&](const char* name) {
        return std::string("echo ") + name +
               " $VYN_STATUS $VYN_TRANSFER_ID $VYN_SOURCE_PATH $VYN_DEST_PATH $VYN_BYTES_TRANSFERRED >> " + log;
    };
    return JobHooks{line("pre"), line("post"), line("fail")};
}

// Returns one entry per hook run, oldest first. Tests in which possibly no hook runs check that
// the log exists before calling this.
std::vector<std::string> hook_lines(const TempDir& dir) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir / "hooks.log"));
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

TEST(Executor, LocalJobEndToEndWithHooks) {
    TempDir dir;
    write_file(dir / "in.txt", "payload");
    std::filesystem::create_directories(dir / "out");
    ScheduledJob job = job_between(dir);
    TransferQueue queue;
    job.hooks = recording_hooks(dir);
    // No seams are passed, so this run goes through the real local handler and the real clock.
    auto result = execute_job(job, queue);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(dir / "out/in.txt"), "payload");
    // On success execute_job returns the transfer id as text; it has to parse as a Uuid before the
    // queue can be asked for the record.
    auto id = Uuid::parse(*result);
    ASSERT_TRUE(id);
    auto record = queue.get_transfer(*id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, TransferStatus::Completed);
    EXPECT_EQ(record->bytes_total, 7u);
    EXPECT_EQ(record->bytes_transferred, 7u);
    auto lines = hook_lines(dir);
    ASSERT_EQ(lines.size(), 2u);
    // The pre hook runs while the record is still queued with 0 bytes; the post hook sees the
    // completed status and all 7 bytes of "payload".
    EXPECT_EQ(lines[0], "pre queued " + *result + " " + job.source + " " + job.destination + " 0");
    EXPECT_EQ(lines[1], "post completed " + *result + " " + job.source + " " + job.destination + " 7");
}

TEST(Executor, RecordCountIsSpacedOutAndFinalBeforeTheHook) {
    TempDir dir;
    Script script{{std::nullopt}};
    // One list for the single attempt, filled with the counts 1 to 1000.
    script.reports.push_back({});
    for (uint64_t done = 1; done <= 1000; ++done) script.reports.back().push_back(done);
    // Each report comes 1 ms after the previous one: the reports span one second.
    script.report_every = std::chrono::milliseconds(1);
    ExecutorSeams seams = scripted(script);
    TransferQueue queue;
    std::vector<uint64_t> written;
    // The listener sees what is written to the record, not what the handler reports, so the vector
    // shows which of the 1000 reports got through.
    queue.set_progress_listener([&](const TransferProgress& p) { written.push_back(p.bytes_transferred); });
    ScheduledJob job = job_between(dir);
    write_file(dir / "in.txt", "payload");
    job.hooks = recording_hooks(dir);
    auto result = execute_job(job, queue, seams);
    ASSERT_TRUE(result.ok()) << result.error();
    // The first report is written at once, then one every 100 ms: 1, 101, 201 and so on to 901.
    // The last count, 1000, comes only 99 ms after 901 and is written all the same; spacing alone
    // would leave the record at 901.
    EXPECT_EQ(written, (std::vector<uint64_t>{1, 101, 201, 301, 401, 501, 601, 701, 801, 901, 1000}));
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(*result))->bytes_transferred, 1000u);
    auto lines = hook_lines(dir);
    ASSERT_EQ(lines.size(), 2u);
    // The hook's count is 1000, so the final write comes before the post hook. It also shows that
    // the count follows the handler's reports, not the 7-byte size of the source.
    EXPECT_EQ(lines[1], "post completed " + *result + " " + job.source + " " + job.destination + " 1000");
}

TEST(Executor, CheckpointOnlyForUploadsOfAnUnchangedSource) {
    // The moment of the change matters: a change during the attempt means a checkpoint of 0 is
    // saved, while a change in the wait leaves a saved checkpoint that must be dropped before the
    // retry.
    enum class Change { None, DuringAttempt, SizeWhileWaiting, MtimeWhileWaiting, InodeWhileWaiting };
    struct Case {
        const char* what;
        std::string protocol;
        bool source_is_local;
        bool packed;
        Change change;
        // Whether the second attempt is expected to continue at byte 5000 instead of sending the
        // whole source again.
        bool resumes;
    };
    for (const Case& c :
         {Case{"sftp upload", "sftp", true, false, Change::None, true},
          Case{"ftp upload", "ftp", true, false, Change::None, true},
          Case{"ftps upload", "ftps", true, false, Change::None, true},
          Case{"sftp download", "sftp", false, false, Change::None, false},
          Case{"local copy", "local", true, false, Change::None, false},
          Case{"packed source", "sftp", true, true, Change::None, false},
          Case{"source rewritten during the attempt", "sftp", true, false, Change::DuringAttempt, false},
          Case{"source grew while waiting", "sftp", true, false, Change::SizeWhileWaiting, false},
          Case{"source touched while waiting", "sftp", true, false, Change::MtimeWhileWaiting, false},
          Case{"source replaced while waiting", "sftp", true, false, Change::InodeWhileWaiting, false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string csv;
        for (int i = 0; i < 2000; ++i) csv += "id,name,value\n" + std::to_string(i) + ",row,12345\n";
        write_file(dir / "in.csv", csv);
        ScheduledJob job = job_between(dir, "in.csv");
        job.protocol = c.protocol;
        // One retry gives exactly two attempts: the first makes the checkpoint, the second shows
        // whether it was used.
        job.max_retries = 1;
        if (c.packed) job.compression = "zip";
        // This path does not exist on the local disk, which stands for a source that lives on the
        // server. The file in.csv is still there, so the stat below works in this case too.
        if (!c.source_is_local) job.source = (dir / "remote-only.csv").string();
        const auto source = dir / "in.csv";
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        // A new version of the same size, with the old modification time: only what `change` names differs.
        auto rewrite = [&](const std::string& content) {
            write_file(dir / "next.csv", content);
            // Copies both timestamps from the first stat, so neither size nor modification time
            // can give the replacement away.
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "next.csv").c_str(), times, 0), 0);
        };

        Script script{{"Connection reset by peer", std::nullopt}};
        // Only the first attempt has reports. Its last count, 5000, is the offset a resume would
        // start from.
        script.reports = {{2000, 5000}};
        if (c.change == Change::DuringAttempt) {
            script.during = [&] {
                std::string other = csv;
                // One byte is replaced and the length kept, so a size check alone would miss this
                // change. The callback also runs in the second attempt, but by then the offset has
                // been chosen.
                other[0] = 'X';
                write_file(source, other);
            };
        }
        ExecutorSeams seams = scripted(script);
        // The callback runs inside the retry wait, after the checkpoint has been saved and before
        // the next attempt looks at the source.
        script.clock.on_sleep([&] {
            switch (c.change) {
                case Change::SizeWhileWaiting: write_file(source, csv + "more"); break;
                case Change::MtimeWhileWaiting: {
                    // UTIME_OMIT leaves the access time alone. The modification time moves to the
                    // next full second, while content, size and inode stay the same.
                    const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, 0}};
                    EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
                    break;
                }
                case Change::InodeWhileWaiting:
                    rewrite(csv);
                    // Renaming over the source puts another inode at the same path with equal
                    // bytes, size and modification time, so only the inode number reveals the
                    // swap.
                    std::filesystem::rename(dir / "next.csv", source);
                    break;
                default: break;
            }
        });
        TransferQueue queue;
        LogCapture capture("info");
        auto result = execute_job(job, queue, seams);
        ASSERT_TRUE(result.ok()) << result.error();
        const uint64_t checkpoint = c.resumes ? 5000 : 0;
        // The first attempt is a plain transfer in every case. The second is a resume at 5000 or,
        // where resuming is not allowed, again a plain transfer and not a resume at 0.
        EXPECT_EQ(script.offsets, (std::vector<std::optional<uint64_t>>{
                                      std::nullopt, c.resumes ? std::optional<uint64_t>(5000) : std::nullopt}));
        // True when nothing happens to the source between saving and retrying, so the logged
        // offset equals the one finally used: 5000 for the resuming uploads, 0 for the rest. For
        // changes during the wait, 5000 is logged first and then given up with the "changed since"
        // message.
        const bool saved_nothing = c.change == Change::None || c.change == Change::DuringAttempt;
        EXPECT_TRUE(capture.contains(
            fmt::format("Saved checkpoint offset: {} bytes for resume", saved_nothing ? checkpoint : 5000)));
        EXPECT_EQ(capture.contains("changed since the checkpoint was saved; transferring from the start"),
                  !saved_nothing);
        // The returned id belongs to the second attempt, whose record holds the offset it began
        // from. A start from the beginning is stored as 0, not as an absent value.
        EXPECT_EQ(queue.get_transfer(*Uuid::parse(*result))->checkpoint_offset, std::optional<uint64_t>(checkpoint));
    }
}

TEST(Executor, TransientFailuresRetryWithBackoffThenSucceed) {
    TempDir dir;
    Script script{{"Failed to connect to h:21: Connection refused", "Operation timed out", std::nullopt}};
    ScheduledJob job = job_between(dir);
    job.retry_backoff_ms = 1000;
    TransferQueue queue;
    LogCapture capture("debug");
    job.hooks = recording_hooks(dir);
    auto result = execute_job(job, queue, scripted(script));
    ASSERT_TRUE(result.ok()) << result.error();
    // The wait doubles with each retry: 1000 * 2^0 = 1000 ms, then 1000 * 2^1 = 2000 ms. There is
    // no wait after the success.
    EXPECT_EQ(waits_ms(script.clock), (std::vector<uint64_t>{1000, 2000}));
    // Handlers are not reused: each of the three attempts gets its own.
    EXPECT_EQ(script.builds, 3);
    auto counts = queue.status_counts();
    EXPECT_EQ(counts.completed, 1u);
    // Every attempt has its own record, and a retried one keeps its failed status after a later
    // attempt succeeds.
    EXPECT_EQ(counts.failed, 2u);
    auto msgs = capture.messages(kExecutorTarget);
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        "Job job-1 attempt 1 failed with transient error: Transfer failed: Failed to connect to h:21: "
                        "Connection refused. Retrying...",
                        "Saved checkpoint offset: 0 bytes for resume",
                        "Waiting 1s before retry...",
                        "Job job-1 attempt 2 failed with transient error: Transfer failed: Operation timed out. "
                        "Retrying...",
                        "Saved checkpoint offset: 0 bytes for resume",
                        "Waiting 2s before retry...",
                        "Job job-1 succeeded on attempt 3",
                    }));
    // pre, fail, pre, fail, pre, post: the on-failure hook after each failed attempt.
    auto lines = hook_lines(dir);
    ASSERT_EQ(lines.size(), 6u);
    // A search with rfind limited to position 0 is a prefix test, used because the id of a failed
    // attempt is not known here.
    EXPECT_EQ(lines[1].rfind("fail failed ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("post completed " + *result, 0), 0u);
}

TEST(Executor, FinalFailureTextsAndDeadLetters) {
    struct Case {
        // Counts retries, not attempts: 2 allows three attempts, 0 allows one, and -1 allows none,
        // so the run ends before anything is sent.
        int32_t max_retries;
        std::vector<std::optional<std::string>> results;
        // The "after N attempts" form appears only when retries were made and used up. In the
        // doubled "Transfer failed: Transfer failed:" the second part belongs to the
        // ProtocolError's own text.
        std::string expected;
        size_t attempts;
        std::vector<uint64_t> waits;
    };
    const std::vector<Case> cases = {
        {2,
         {"Connection refused", "Connection refused", "Connection refused"},
         "Transfer failed after 3 attempts: Transfer failed: Connection refused",
         3,
         {500, 1000}},
        {0, {"Connection refused"}, "Transfer failed: Transfer failed: Connection refused", 1, {}},
        {3, {"Permission denied"}, "Transfer failed: Transfer failed: Permission denied", 1, {}},
        {-1, {}, "Job execution failed: max retries exceeded", 0, {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The inner braces hold an iterator pair, which copies the case's results into the deque.
        Script script{{c.results.begin(), c.results.end()}};
        ScheduledJob job = job_between(dir);
        job.max_retries = c.max_retries;
        job.retry_backoff_ms = 500;
        TransferQueue queue;
        job.hooks = recording_hooks(dir);
        auto result = execute_job(job, queue, scripted(script));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(script.sent.size(), c.attempts);
        EXPECT_EQ(waits_ms(script.clock), c.waits);
        auto counts = queue.status_counts();
        // Retried attempts stay failed in the active map; the last one is a dead letter.
        EXPECT_EQ(counts.failed, c.attempts > 0 ? c.attempts - 1 : 0) << c.expected;
        size_t fails = 0;
        // With no attempts no hook has run, so the log file is absent and the count stays 0.
        if (std::filesystem::exists(dir / "hooks.log")) {
            for (const auto& l : hook_lines(dir)) fails += l.rfind("fail ", 0) == 0 ? 1 : 0;
        }
        // The last attempt runs the on-failure hook as well, although its record goes to the dead
        // letters and not among the failed ones.
        EXPECT_EQ(fails, c.attempts) << c.expected;
    }
}

TEST(Executor, FailingPreTransferHookEndsTheRunAndFailsItsRecord) {
    TempDir dir;
    Script script{{std::nullopt}};
    ScheduledJob job = job_between(dir);
    job.hooks = recording_hooks(dir);
    // The post and fail hooks keep writing to the log, so a missing log file proves that neither
    // ran.
    job.hooks->pre_transfer = "exit 3";
    TransferQueue queue;
    auto result = execute_job(job, queue, scripted(script));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Pre-transfer hook failed with exit code 3");
    EXPECT_TRUE(script.sent.empty());
    auto counts = queue.status_counts();
    EXPECT_EQ(counts.running, 0u);
    // The record exists before the pre hook runs and has to be closed when the hook fails. Unlike
    // the last failed transfer of a run, it stays in the failed count.
    EXPECT_EQ(counts.failed, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "hooks.log"));  // no on-failure hook

    // A hook that cannot be started is passed over.
    job.hooks->pre_transfer = "/nonexistent/hook";
    Script ok_script{{std::nullopt}};
    EXPECT_TRUE(execute_job(job, queue, scripted(ok_script)).ok());
}

// Nothing is queued and no hook runs when no handler can be built.
TEST(Executor, NothingRunsWithoutAHandler) {
    TempDir dir;
    ScheduledJob job = job_between(dir);
    // The job has no credentials, so the default factory refuses it. A scripted factory would
    // succeed, which is why this test passes no seams.
    job.protocol = "sftp";
    TransferQueue queue;
    job.hooks = recording_hooks(dir);
    auto result = execute_job(job, queue);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "SFTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: sftp");
    // The three counts together show that no record was created, not even one that was then marked
    // failed.
    EXPECT_EQ(queue.status_counts().failed + queue.status_counts().running + queue.status_counts().completed, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "hooks.log"));
}

TEST(Executor, ExclusionsComeFirst) {
    TempDir dir;
    ScheduledJob job = job_between(dir, "report.tmp");
    // The pattern names only the file, while the job's source is a full path, so the match must
    // hold for the path's last part.
    job.exclude_patterns = std::vector<std::string>{"*.tmp"};
    Script script;
    TransferQueue queue;
    LogCapture capture("info");
    job.hooks = recording_hooks(dir);
    auto result = execute_job(job, queue, scripted(script));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Source excluded by exclusion patterns: " + job.source);
    // The exclusion check comes before the handler is built, so an excluded source costs no
    // connection set-up.
    EXPECT_EQ(script.builds, 0);
    EXPECT_TRUE(capture.contains("Job job-1 source '" + job.source + "' is excluded by patterns, skipping transfer"));

    // A list that is present but empty excludes nothing, and the same .tmp source now goes
    // through.
    job.exclude_patterns = std::vector<std::string>{};
    job.hooks.reset();
    Script pass{{std::nullopt}};
    EXPECT_TRUE(execute_job(job, queue, scripted(pass)).ok());
}

TEST(Executor, CsvToLocalDestinationIsPackedAndUnpacked) {
    TempDir dir;
    std::string csv;
    for (int i = 0; i < 2000; ++i) csv += "id,name,value\n" + std::to_string(i) + ",row,12345\n";
    write_file(dir / "data.csv", csv);
    std::filesystem::create_directories(dir / "out");
    ScheduledJob job = job_between(dir, "data.csv");
    job.compression = "";  // as read back before the store's fix: packs when the type promises a gain
    job.compression_level = 8;
    TransferQueue queue;
    LogCapture capture("info");
    auto result = execute_job(job, queue);
    ASSERT_TRUE(result.ok()) << result.error();
    // The destination holds the archive; the unpacked file lies in the folder beside it.
    EXPECT_EQ(read_file(dir / "out/data.csv").substr(0, 2), "PK");
    // The folder takes the destination's name without its extension: out/data.csv is unpacked into
    // out/data/.
    EXPECT_EQ(read_file(dir / "out/data/data.csv"), csv);
    // The temporary archive is made beside the source with the extension replaced, and it is
    // removed after the transfer.
    EXPECT_FALSE(std::filesystem::exists(dir / "data.zip"));
    EXPECT_TRUE(capture.contains("Compressing source file '" + job.source + "' before transfer"));
    EXPECT_TRUE(capture.contains("Removed compressed file: "));

    // "NONE" switches packing off without a log line.
    LogCapture quiet("info");
    // The value is matched without regard to case. The second run then overwrites the archive at
    // the destination with the plain file.
    job.compression = "NONE";
    ASSERT_TRUE(execute_job(job, queue).ok());
    EXPECT_EQ(read_file(dir / "out/data.csv"), csv);
    // Leaving off the first letter catches both "Compress" and "compress", and words that contain
    // them.
    EXPECT_FALSE(quiet.contains("ompress"));
}

TEST(Executor, ArchiveSentToRemoteDestinationIsNeverUnpackedLocally) {
    TempDir dir;
    write_file(dir / "data.csv", std::string(50000, 'a'));
    // A local file that happens to sit at the remote path's name must stay untouched.
    std::filesystem::create_directories(dir / "remote");
    write_file(dir / "remote/data.csv", "local bystander");
    ScheduledJob job = job_between(dir, "data.csv");
    // The path is meant for the server but also names an existing local file, so a run that tried
    // to unpack at the destination would find something there.
    job.destination = (dir / "remote/data.csv").string();
    job.protocol = "sftp";
    job.compression = "zip";
    Script script{{std::nullopt}};
    TransferQueue queue;
    LogCapture capture("info");
    ASSERT_TRUE(execute_job(job, queue, scripted(script)).ok());
    ASSERT_EQ(script.sent.size(), 1u);
    EXPECT_NE(script.sent[0], job.source);                  // the archive was sent
    EXPECT_FALSE(std::filesystem::exists(script.sent[0]));  // and removed afterwards
    EXPECT_EQ(read_file(dir / "remote/data.csv"), "local bystander");
    // This is where the unpacked content would go if the destination were treated as local.
    EXPECT_FALSE(std::filesystem::exists(dir / "remote/data"));
    EXPECT_TRUE(capture.contains("File remains compressed."));
}

// The attempt's record takes its creation time from the run's clock, which the retry wait has moved on.
TEST(Executor, RecordIsStampedWithTheRunsWallTime) {
    TempDir dir;
    write_file(dir / "in.txt", "data");
    ScheduledJob job = job_between(dir);
    job.max_retries = 1;
    job.retry_backoff_ms = 1500;
    Script script{{"Connection reset by peer", std::nullopt}};
    ExecutorSeams seams = scripted(script);
    // A fixed wall time far from the job's own created_at, so a record stamped from another source
    // would not match.
    script.clock.set_wall(*parse_rfc3339("2027-03-04T05:06:07+00:00"));
    TransferQueue queue;
    auto result = execute_job(job, queue, seams);
    ASSERT_TRUE(result.ok()) << result.error();
    // The id is that of the second attempt: 05:06:07 plus the 1500 ms wait gives 05:06:08.500.
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(*result))->created_at, "2027-03-04T05:06:08.500+00:00");
}

TEST(Executor, RetryRuleAndWaitTexts) {
    // Matching ignores case beyond ASCII: the bytes E2 84 AA are the Kelvin sign, whose lower-case
    // form is a plain k, so the last text reads as "network down".
    for (const char* transient :
         {"Connection refused", "CONNECTION RESET by peer", "HTTP 503", "Source file not found: /network/x", "timeout",
          "Broken pipe", "No route to host", "NETWOR\xE2\x84\xAA down"}) {
        EXPECT_TRUE(is_retryable_error(transient)) << transient;
    }
    // Errors that a repeat cannot cure end the run at once, and an empty text counts as one of
    // them.
    for (const char* lasting : {"Permission denied", "Authentication failed", "No such file", ""}) {
        EXPECT_FALSE(is_retryable_error(lasting)) << lasting;
    }
    EXPECT_EQ(format_wait(1000), "1s");
    // From one second up the wait is shown in seconds with only the decimals it needs; below that
    // in milliseconds, with zero as a special form.
    EXPECT_EQ(format_wait(1500), "1.5s");
    EXPECT_EQ(format_wait(4000), "4s");
    EXPECT_EQ(format_wait(500), "500ms");
    EXPECT_EQ(format_wait(0), "0ns");
    // The largest value keeps all its digits, which a conversion through double would round.
    EXPECT_EQ(format_wait(UINT64_MAX), "18446744073709551.615s");
    EXPECT_EQ(backoff_ms(1000, 0), 1000u);
    // The base is doubled once per step: 1000 * 2^3 = 8000.
    EXPECT_EQ(backoff_ms(1000, 3), 8000u);
    // A shift by 70 is wider than the 64-bit type, so the result must stop at the cap and not wrap
    // round to a small wait.
    EXPECT_EQ(backoff_ms(1000, 70), kMaxRetryWaitMs);
    EXPECT_EQ(backoff_ms(UINT64_MAX, 0), kMaxRetryWaitMs);
    // A base of zero stays zero however many steps follow, so such a job retries without waiting.
    EXPECT_EQ(backoff_ms(0, 5), 0u);
}

// A negative back-off in a row reads as 2^64-1 ms; no single wait may exceed an hour, and the log shows
// the wait actually slept.
TEST(Executor, RetryWaitsAreCappedAtOneHour) {
    struct Case {
        uint64_t base;
        std::vector<uint64_t> waits;
        std::vector<std::string> lines;
    };
    // The base of 2000000 ms fits under the cap for the first wait; doubled it would be 4000000
    // ms, so the second is held at 3600000 ms. The largest base is capped from the start and must
    // not overflow when doubled.
    const std::vector<Case> cases = {
        {UINT64_MAX, {3600000, 3600000}, {"Waiting 3600s before retry...", "Waiting 3600s before retry..."}},
        {2000000, {2000000, 3600000}, {"Waiting 2000s before retry...", "Waiting 3600s before retry..."}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Script script{{"Connection refused", "Connection refused", std::nullopt}};
        ScheduledJob job = job_between(dir);
        job.max_retries = 2;
        job.retry_backoff_ms = c.base;
        TransferQueue queue;
        LogCapture capture("debug");
        ASSERT_TRUE(execute_job(job, queue, scripted(script)).ok());
        EXPECT_EQ(waits_ms(script.clock), c.waits) << c.base;
        std::vector<std::string> lines;
        for (const auto& m : capture.messages(kExecutorTarget)) {
            // Keeps only the wait messages, since the failure and checkpoint lines go to the same
            // log target.
            if (m.rfind("Waiting ", 0) == 0) lines.push_back(m);
        }
        EXPECT_EQ(lines, c.lines) << c.base;
    }
}

// A handler whose transfer is cut short by a stop request, as the real ones are.
class StoppedMidTransfer : public ProtocolHandler {
public:
    explicit StoppedMidTransfer(std::stop_source& stop) : stop_(stop) {}
    Result<void, ProtocolError> transfer(const std::string&, const std::string&, ProgressCallback, Throttle*,
                                         std::stop_token) override {
        // The stop is requested from inside the transfer, so it is certain to arrive after the
        // attempt began and before it returns.
        stop_.request_stop();
        return Err(ProtocolError::transfer_failed("Transfer cancelled"));
    }

private:
    std::stop_source& stop_;
};

// A stop request ends the run with "Transfer cancelled": not retried, no on-failure hook for the
// cancelled attempt, and its record left failed, not running.
TEST(Executor, StopCancelsTheRun) {
    enum class When { Before, MidTransfer, InRetryWait };
    struct Case {
        When when;
        // Attempts that were started; each leaves one failed record, so the same number is checked
        // against the queue below.
        size_t attempts;
        size_t failure_hooks;  // a genuine failure before the stop still runs its hook
    };
    for (const auto& c : {Case{When::Before, 0, 0}, Case{When::MidTransfer, 1, 0}, Case{When::InRetryWait, 1, 1}}) {
        TempDir dir;
        std::stop_source stop;
        if (c.when == When::Before) stop.request_stop();
        // A retryable error with three retries allowed, so only the stop can keep the run from
        // going on.
        Script script{{"Connection refused"}};
        ExecutorSeams seams = scripted(script);
        if (c.when == When::MidTransfer) {
            seams.build_handler = [&](const ScheduledJob&) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
                // StoppedMidTransfer does not know the script, so the factory notes the attempt
                // for the count checked below.
                script.sent.push_back("mid");
                return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<StoppedMidTransfer>(stop)));
            };
        }
        // Set in every case but reached only where a retry wait begins. The stop then arrives
        // during the wait, and the second attempt must not start.
        script.clock.on_sleep([&] { stop.request_stop(); });
        seams.stop = stop.get_token();
        // A packed source: the archive beside it must not outlive the cancelled attempt.
        write_file(dir / "in.csv", "a,b\n1,2\n");
        ScheduledJob job = job_between(dir, "in.csv");
        job.compression = "zip";
        job.max_retries = 3;
        TransferQueue queue;
        job.hooks = recording_hooks(dir);
        auto result = execute_job(job, queue, seams);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Transfer cancelled");
        EXPECT_EQ(script.sent.size(), c.attempts);
        size_t fails = 0;
        if (std::filesystem::exists(dir / "hooks.log")) {
            for (const auto& l : hook_lines(dir)) fails += l.rfind("fail ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(fails, c.failure_hooks);
        auto counts = queue.status_counts();
        // The records of cancelled runs stay among the failed ones, including the attempt that
        // failed by itself before the stop.
        EXPECT_EQ(counts.failed, c.attempts);
        EXPECT_EQ(counts.running, 0u);
        EXPECT_FALSE(std::filesystem::exists(dir / "in.zip"));
    }
}

}  // namespace
}  // namespace vyn
