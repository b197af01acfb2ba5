// Executor runs against real peers on loopback: an SFTP upload job, an FTP job to a closed port, and
// transfers whose connection is lost part-way and then resumed or started over.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <sstream>

#include "common/time.hpp"
#include "core/protocols/ftp.hpp"
#include "core/protocols/sftp.hpp"
#include "jobs/executor.hpp"
#include "support/fake_clock.hpp"
#include "support/ftp_server.hpp"
#include "support/log_capture.hpp"
#include "support/now_rfc3339.hpp"
#include "support/scoped_env.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

// Runs execute_job against real servers, or a port nobody listens on, to check how it retries,
// resumes and counts. The refused port comes from binding to port 0, reading back the number the
// system chose and closing the socket. The resume tests wrap the real handler in
// InterruptingHandler, which cuts the connection part-way and notes in Trace whether the next
// attempt resumed or started over. The fake clock's sleep hook marks the gap between two attempts,
// where a test measures the server's state or changes the source. The bytes moved afterwards are
// then taken from the servers' own logs.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Builds an upload by default: source is the local path and destination the remote one. The login
// is a filler that tests with a running server replace with that server's user.
ScheduledJob remote_job(const std::string& protocol, int port, const std::string& source,
                        const std::string& destination) {
    ScheduledJob job;
    job.id = "remote-job";
    job.name = "remote";
    job.schedule = "0 * * * * *";
    job.source = source;
    job.destination = destination;
    job.protocol = protocol;
    job.created_at = test::now_rfc3339();
    job.host = "127.0.0.1";
    job.port = static_cast<uint16_t>(port);
    job.username = "nobody";
    job.password = "secret";
    return job;
}

TEST(ExecutorIt, ClosedPortIsTransientUntilTheLastAttempt) {
    test::TempDir dir;
    test::write_file(dir / "in.txt", "data");
    ScheduledJob job = remote_job("ftp", closed_port(), (dir / "in.txt").string(), "/upload/in.txt");
    // Two retries make three attempts, with a wait after the first (1000 ms) and the second (2000
    // ms) and none after the last.
    job.max_retries = 2;
    test::FakeClock clock;
    ExecutorSeams seams;
    seams.clock = &clock;
    TransferQueue queue;
    auto result = execute_job(job, queue, seams);
    std::vector<int64_t> waits;
    for (auto wait : clock.waits())
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    ASSERT_FALSE(result.ok());
    // rfind with position 0 matches only at the start, so this checks the prefix of the message.
    EXPECT_EQ(result.error().rfind("Transfer failed after 3 attempts: ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find("Connection refused"), std::string::npos) << result.error();
    EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000}));
    EXPECT_EQ(queue.status_counts().failed, 2u);  // two retried records; the third is a dead letter
}

TEST(ExecutorIt, SftpUploadJobAgainstRealServer) {
    test::SshServer server;
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    test::TempDir home;
    // The agent's known_hosts beside config.toml.
    const test::ScopedEnv config_home("XDG_CONFIG_HOME", home.path().c_str());
    std::filesystem::create_directories(home / "vyn-agent");
    // Has to be in place before the job runs, because no handler options are passed here that
    // would name another file.
    test::write_file(home / "vyn-agent/known_hosts", server.known_hosts_line() + "\n");

    std::string payload(20000, 'x');
    test::write_file(home / "upload.bin", payload);
    ScheduledJob job =
        remote_job("sftp", server.port(), (home / "upload.bin").string(), server.remote_path("upload.bin"));
    job.username = server.user().name;
    job.password = server.user().password;
    TransferQueue queue;
    // No seams are given, so the executor builds its own SFTP handler from the job's fields.
    auto result = execute_job(job, queue);
    ASSERT_TRUE(result.ok()) << result.error();
    // Reads the file through the server's data directory, the local view of the path that
    // remote_path gave the job.
    EXPECT_EQ(test::read_file(server.data_dir() / "upload.bin"), payload);
    EXPECT_EQ(queue.status_counts().completed, 1u);
}

// The fixed seed makes the content repeatable. Random bytes matter for the resume tests: with a
// uniform payload, a resume from a wrong offset could still produce an equal file.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// What happened to the transfers of one run.
struct Trace {
    // Also serves as the one-shot switch for the interruption, so a second attempt is left to
    // finish.
    bool interrupted = false;
    std::vector<std::uint64_t> resumed_at;  // offsets of transfer_with_resume calls
    // Counts the first attempt too, so a transfer that was cut and started over gives 2.
    int transfers_from_start = 0;
};

// Passes every call to a real handler; the first time the transfer reports `after` bytes, `interrupt`
// runs (it kills the server's connection processes) before the transfer goes on.
class InterruptingHandler : public ProtocolHandler {
public:
    // Takes over the inner handler but keeps only a reference to the trace, which must outlive it.
    // That way the record carries over if a new handler is built for the next attempt.
    InterruptingHandler(std::unique_ptr<ProtocolHandler> inner, std::uint64_t after, std::function<void()> interrupt,
                        Trace& trace)
        : inner_(std::move(inner)), after_(after), interrupt_(std::move(interrupt)), trace_(trace) {}

    Result<void, ProtocolError> transfer(const std::string& source, const std::string& destination,
                                         ProgressCallback progress, Throttle* throttle, std::stop_token stop) override {
        // Noted before the call goes on, so an attempt that loses its connection is counted.
        ++trace_.transfers_from_start;
        return inner_->transfer(source, destination, watch(std::move(progress)), throttle, stop);
    }
    Result<void, ProtocolError> transfer_with_resume(const std::string& source, const std::string& destination,
                                                     ProgressCallback progress, Throttle* throttle,
                                                     std::uint64_t offset, std::stop_token stop) override {
        trace_.resumed_at.push_back(offset);
        return inner_->transfer_with_resume(source, destination, watch(std::move(progress)), throttle, offset, stop);
    }
    Result<std::uint64_t, ProtocolError> get_source_size(const std::string& source, const std::string& destination,
                                                         std::stop_token stop) override {
        return inner_->get_source_size(source, destination, stop);
    }

private:
    // The returned callback captures this, so the handler must live as long as the transfer that
    // reports to it.
    ProgressCallback watch(ProgressCallback progress) {
        return [this, progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
            // The executor's callback goes first, so it has heard of at least `after_` bytes when
            // the connection dies; the check that the resume offset is no lower rests on this.
            progress(done, total);
            // Reports come in steps, so the cut falls at the first one that reaches the limit, not
            // exactly on it.
            if (trace_.interrupted || done < after_) return;
            trace_.interrupted = true;
            interrupt_();
        };
    }

    std::unique_ptr<ProtocolHandler> inner_;
    std::uint64_t after_;
    std::function<void()> interrupt_;
    Trace& trace_;
};

// Sums a number captured by `pattern` over every match in `text`.
std::uint64_t sum_of(const std::string& text, const std::regex& pattern) {
    std::uint64_t sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        sum += std::stoull((*it)[1].str());
    }
    return sum;
}

// A post-transfer hook that writes the byte count it was given.
JobHooks count_hook(const std::filesystem::path& out) {
    // printf writes no newline, so the file can be compared directly with the number as text.
    return JobHooks{std::nullopt, "printf %s \"$VYN_BYTES_TRANSFERRED\" > " + out.string(), std::nullopt};
}

// The cut comes at a quarter of the file, which leaves 12 MiB for the second attempt and room to
// tell a resume from a fresh start.
constexpr std::size_t kResumeSize = 16 * 1024 * 1024;
constexpr std::uint64_t kInterruptAfter = 4 * 1024 * 1024;

// Resuming is expected only for uploads whose source stayed the same, over one connection or four.
// A source changed during the wait and a download both have to move the whole file again.
TEST(ExecutorResumeIt, SftpLostConnectionResumesUploadsOnlyWhileTheSourceIsUnchanged) {
    test::SshServer server(true);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    test::TempDir dir;
    test::write_file(dir / "known_hosts", server.known_hosts_line() + "\n");
    struct Case {
        const char* what;
        unsigned connections;
        bool download;
        bool change_source_while_waiting;
        bool resumes;
    };
    for (const Case& c :
         {Case{"one connection", 1, false, false, true}, Case{"split", 4, false, false, true},
          Case{"source changed while waiting", 1, false, true, false}, Case{"download", 1, true, false, false}}) {
        SCOPED_TRACE(c.what);
        // Gives each case its own file: resume-1-0, resume-4-0, resume-1-1 and resume-1-2. A
        // leftover from an earlier case thus cannot pass for a partial transfer.
        const std::string name =
            fmt::format("resume-{}-{}", c.connections,
                        static_cast<int>(c.download) * 2 + static_cast<int>(c.change_source_while_waiting));
        const std::string content = random_bytes(kResumeSize, c.connections);
        // Same length as the original but other bytes, so the size alone cannot reveal the change.
        const std::string changed = random_bytes(kResumeSize, c.connections + 100);
        const auto local = dir / name;
        ScheduledJob job = remote_job("sftp", server.port(), local.string(), server.remote_path(name));
        if (c.download) {
            test::write_file(server.data_dir() / name, content);
            // The test process created the file, so it is handed to the account the job logs in
            // with.
            ASSERT_EQ(::chown((server.data_dir() / name).c_str(), server.user().uid, server.user().gid), 0);
            // Swapping the two paths turns the upload that remote_job built into a download.
            std::swap(job.source, job.destination);
        } else {
            test::write_file(local, content);
        }
        job.username = server.user().name;
        job.password = server.user().password;
        // Leaves exactly one further attempt after the one that is cut.
        job.max_retries = 1;

        Trace trace;
        // Length of the server's log at the retry wait; what comes after it belongs to the second
        // attempt.
        std::size_t log_at_retry = 0;
        ExecutorSeams seams;
        seams.build_handler = [&](const ScheduledJob& j) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
            SshOptions options{{std::chrono::seconds(5), std::chrono::seconds(5)}, {dir / "known_hosts"}};
            options.split_sessions = c.connections;
            // Well below the 16 MiB file, so its size does not keep the split case on a single
            // connection.
            options.split_min_size = 1024 * 1024;
            SftpConfig config{"127.0.0.1", server.port(), *j.username, j.password, std::nullopt};
            return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<InterruptingHandler>(
                std::make_unique<SftpHandler>(config, options), kInterruptAfter,
                [&] { EXPECT_GT(server.process().kill_descendants(), 0u); }, trace)));
        };
        test::FakeClock clock;
        // Runs when the executor waits between attempts: the first connection is gone and the
        // second has not looked at the source yet, so a change made here falls after the
        // checkpoint.
        clock.on_sleep([&] {
            log_at_retry = server.transfer_log().size();
            if (c.change_source_while_waiting) test::write_file(local, changed);
        });
        seams.clock = &clock;
        test::LogCapture logs("info");
        TransferQueue queue;
        job.hooks = count_hook(dir / (name + ".count"));
        auto result = execute_job(job, queue, seams);
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(trace.interrupted);
        const std::string expected = c.change_source_while_waiting ? changed : content;
        // Compared as a plain bool so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(test::read_file(c.download ? local : server.data_dir() / name) == expected);
        // The hook is given the size of the whole file, also when the second attempt sent only the
        // rest.
        EXPECT_EQ(test::read_file(dir / (name + ".count")), std::to_string(kResumeSize));
        // The cut attempt keeps its own failed record although the job succeeds.
        EXPECT_EQ(queue.status_counts().failed, 1u);

        // What the server's file-transfer processes moved after the lost connection.
        const std::string later = server.transfer_log().substr(log_at_retry);
        // Both counts are the server's own: an upload shows up as written, a download as read.
        const std::uint64_t written = sum_of(later, std::regex(R"(bytes read \d+ written (\d+))"));
        const std::uint64_t read = sum_of(later, std::regex(R"(bytes read (\d+) written \d+)"));
        if (c.resumes) {
            ASSERT_EQ(trace.resumed_at.size(), 1u);
            const std::uint64_t offset = trace.resumed_at[0];
            EXPECT_GE(offset, kInterruptAfter);
            EXPECT_LT(offset, kResumeSize);
            EXPECT_TRUE(logs.contains(fmt::format("Resuming transfer from checkpoint offset: {}", offset)));
            // Shows that nothing before the offset was sent again: an offset of 5 MiB would leave
            // 11534336 bytes to write.
            EXPECT_EQ(written, kResumeSize - offset);
        } else {
            EXPECT_TRUE(trace.resumed_at.empty());
            EXPECT_EQ(trace.transfers_from_start, 2);
            // Without a resume the full 16 MiB has to cross again in the second attempt.
            EXPECT_EQ(c.download ? read : written, kResumeSize);
            // The two cases start over for different reasons: the download's checkpoint is saved
            // at 0, while the upload's is discarded because its source changed.
            EXPECT_TRUE(logs.contains(c.download
                                          ? "Saved checkpoint offset: 0 bytes for resume"
                                          : "changed since the checkpoint was saved; transferring from the start"));
        }
    }
}

TEST(ExecutorResumeIt, FtpsLostConnectionAppendsOnlyTheRest) {
    test::TestCa ca;
    if (!ca.error().empty()) GTEST_SKIP() << ca.error();
    ASSERT_TRUE(ca.issue("server", "DNS:localhost,IP:127.0.0.1")) << ca.error();
    test::FtpServer server(test::FtpServerOptions{true, ca.cert_file("server"), ca.key_file("server")});
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    test::TempDir dir;
    const std::string content = random_bytes(kResumeSize, 7);
    test::write_file(dir / "up.bin", content);
    // The full path on disk doubles as the remote name, so the test can read the file directly and
    // look for the same text in the server's command list.
    const std::string remote = (server.data_dir() / "up.bin").string();
    ScheduledJob job = remote_job("ftps", server.port(), (dir / "up.bin").string(), remote);
    job.username = server.user().name;
    job.password = server.user().password;
    job.max_retries = 1;

    Trace trace;
    std::uint64_t held_at_retry = 0;
    ExecutorSeams seams;
    seams.build_handler = [&](const ScheduledJob& j) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
        FtpConfig config{"127.0.0.1", server.port(), *j.username, j.password, true};
        FtpOptions options{{std::chrono::seconds(5), std::chrono::seconds(5)}, ca.ca_file()};
        return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<InterruptingHandler>(
            std::make_unique<FtpHandler>(config, options), kInterruptAfter,
            [&] { EXPECT_GT(server.process().kill_descendants(), 0u); }, trace)));
    };
    test::FakeClock clock;
    // Taken during the wait, when the first upload has been cut, so it is the partial size that
    // the second connection finds.
    clock.on_sleep([&] { held_at_retry = std::filesystem::file_size(remote); });
    seams.clock = &clock;
    TransferQueue queue;
    job.hooks = count_hook(dir / "count");
    auto result = execute_job(job, queue, seams);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(trace.interrupted);
    EXPECT_TRUE(test::read_file(remote) == content);
    EXPECT_EQ(test::read_file(dir / "count"), std::to_string(kResumeSize));
    ASSERT_EQ(trace.resumed_at.size(), 1u);
    // Both bounds matter: 0 bytes held would leave nothing to resume from, and a full file would
    // leave nothing to append.
    EXPECT_GT(held_at_retry, 0u);
    EXPECT_LT(held_at_retry, kResumeSize);
    // The second connection asked the size, appended only what the server lacked and checked the size again.
    const auto commands = server.commands();
    // Splits the command list in two, so the size query before the append and the one after it are
    // checked separately.
    const auto appe = std::find(commands.begin(), commands.end(), "APPE " + remote);
    ASSERT_NE(appe, commands.end());
    EXPECT_EQ(std::count(commands.begin(), appe, "SIZE " + remote), 1);
    EXPECT_EQ(std::count(appe, commands.end(), "SIZE " + remote), 1);
    // Only the first attempt may store from the start; a second STOR would mean the partial file
    // was overwritten.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR " + remote), 1);
    const std::string log = test::read_file(server.data_dir().parent_path() / "vsftpd.log");
    // Only uploads logged as OK are added up, and the sum must equal the appended rest: with 6 MiB
    // held at the retry that is 10485760 bytes.
    EXPECT_EQ(sum_of(log, std::regex(R"(OK UPLOAD: Client "127\.0\.0\.1", "[^"]*", (\d+) bytes)")),
              kResumeSize - held_at_retry)
        << log;
}

}  // namespace
}  // namespace vyn
