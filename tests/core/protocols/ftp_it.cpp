// FtpHandler against vsftpd on 127.0.0.1 (plain FTP and explicit FTPS with a test CA), and against stand-in
// servers that misbehave.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "core/protocols/ftp.hpp"
#include "core/protocols/ftp_session.hpp"
#include "core/queue.hpp"
#include "jobs/executor.hpp"
#include "support/fake_clock.hpp"
#include "support/ftp_script_server.hpp"
#include "support/ftp_server.hpp"
#include "support/silent_listener.hpp"
#include "support/stdout_capture.hpp"

namespace vyn {
namespace {

using test::FtpServer;
using test::FtpServerOptions;
using test::TempDir;
using test::TestCa;

// Uploads files through FtpHandler and judges the result by the bytes in the server's folder, the
// commands the server saw, the progress calls and the error text. FtpTest owns the server;
// start_plain or start_tls must succeed before handler, remote or put_remote is used, since they
// read server_. The FtpPeer tests bring their own peers. Stalls and losses are made by stopping or
// killing the server's processes, from the progress callback or a second thread, and a stopped
// server must be continued before further use. Random content is seeded with its length, so equal
// sizes give equal bytes.
std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Two seconds for each limit keep the stall tests short. Tests that need a stop or a particular
// limit to come first set their own values.
NetworkLimits short_limits() {
    return {std::chrono::seconds(2), std::chrono::seconds(2)};
}

// The address is the one named in the default test certificate, so the certificate check can pass
// over TLS. The server must already be running, as its port and account are read here.
FtpConfig config_for(const FtpServer& server, bool tls) {
    return FtpConfig{"127.0.0.1", server.port(), server.user().name, server.user().password, tls};
}

// Only the commands that move data.
std::vector<std::string> data_commands(const FtpServer& server) {
    std::vector<std::string> out;
    // The order and the full text, path included, are kept, so callers can compare whole command
    // lines. The log covers the server's whole life, not just the latest transfer.
    for (const auto& c : server.commands()) {
        if (c.rfind("STOR ", 0) == 0 || c.rfind("APPE ", 0) == 0) out.push_back(c);
    }
    return out;
}

// CPU time a thread has used so far.
std::chrono::nanoseconds cpu_time(clockid_t clock) {
    // The clock may belong to a thread other than the caller, and that thread must still be
    // running when it is read.
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The callback keeps a pointer to this object, so the object must outlive the transfer. The list
// has no lock; the tests read it after transfer has returned.
struct Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

class FtpTest : public ::testing::Test {
protected:
    // Each starts its server and says whether the test can go on. A skip or an assertion only leaves the
    // function it is written in, so both sit in a lambda here and the caller returns on false.
    [[nodiscard]] bool start_plain(std::uint64_t file_size_limit = 0) {
        [&] {
            // On a second start in the same test, the new server is built before the assignment
            // destroys the old one, so for a moment both run.
            server_ = std::make_unique<FtpServer>(FtpServerOptions{false, {}, {}, file_size_limit});
            if (!server_->error().empty()) GTEST_SKIP() << server_->error();
        }();
        // Both conditions are needed: a skip is not a failure, and in either case the caller must
        // not go on to use the server.
        return !IsSkipped() && !HasFatalFailure();
    }
    // The certificate names are a parameter so that a test can ask for one that does not fit the
    // address it connects to.
    [[nodiscard]] bool start_tls(const std::string& san = "DNS:localhost,IP:127.0.0.1",
                                 std::uint64_t file_size_limit = 0) {
        [&] {
            if (!ca_.error().empty()) GTEST_SKIP() << ca_.error();
            // A CA that cannot be set up skips the test, but a working CA that fails to issue a
            // certificate is a failure.
            ASSERT_TRUE(ca_.issue("server", san)) << ca_.error();
            server_ = std::make_unique<FtpServer>(
                FtpServerOptions{true, ca_.cert_file("server"), ca_.key_file("server"), file_size_limit});
            if (!server_->error().empty()) GTEST_SKIP() << server_->error();
        }();
        return !IsSkipped() && !HasFatalFailure();
    }
    // A `file_size_limit` above zero makes the server refuse an upload part-way, as on a full disk.
    [[nodiscard]] bool start(bool tls, std::uint64_t file_size_limit = 0) {
        return tls ? start_tls("DNS:localhost,IP:127.0.0.1", file_size_limit) : start_plain(file_size_limit);
    }
    FtpHandler handler(bool tls, bool trust_test_ca = true) {
        FtpOptions options{short_limits(), std::nullopt};
        // Without this the test CA is left out of the options, and its certificates must be
        // rejected as untrusted.
        if (trust_test_ca) options.trusted_ca_file = ca_.ca_file();
        return FtpHandler(config_for(*server_, tls), options);
    }
    // A remote file as the test account would have left it.
    void put_remote(const std::string& name, const std::string& content) {
        test::write_file(server_->data_dir() / name, content);
        // The login account has to own the file, or an append to it would be denied. Giving a file
        // to another account needs root privileges on Linux.
        ASSERT_EQ(::chown((server_->data_dir() / name).c_str(), server_->user().uid, server_->user().gid), 0);
    }
    // The absolute path serves both as the argument of the FTP commands and, in the tests, as part
    // of the expected command lines and error texts.
    std::string remote(const std::string& name) const { return (server_->data_dir() / name).string(); }
    std::string local(const std::string& name, const std::string& content) {
        test::write_file(dir_ / name, content);
        return (dir_ / name).string();
    }

    TempDir dir_;
    TestCa ca_;
    // Declared last and so destroyed first: the server goes away before the CA whose certificate
    // files it was started with.
    std::unique_ptr<FtpServer> server_;
};

TEST_F(FtpTest, PlainUploadStoresFirstPieceThenAppendsEachNext) {
    if (!start_plain()) return;
    struct Case {
        std::size_t size;
        std::vector<std::string> verbs;
        std::vector<std::uint64_t> progress;
    };
    // Pieces hold 8192 bytes, so 20000 bytes go as 8192, 8192 and 3616, one STOR and two APPE,
    // with the running totals reported. An empty file still needs its STOR to be created but
    // reports no progress.
    for (const Case& c : {Case{0, {"STOR"}, {}}, Case{20000, {"STOR", "APPE", "APPE"}, {8192, 16384, 20000}}}) {
        SCOPED_TRACE(c.size);
        const std::string name = "file-" + std::to_string(c.size) + ".bin";
        const std::string content = random_bytes(c.size);
        Progress progress;
        auto r = handler(false).transfer(local(name, content), remote(name), progress.callback(), nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(test::read_file(server_->data_dir() / name), content);
        std::vector<std::string> expected;
        for (const auto& verb : c.verbs) expected.push_back(verb + " " + remote(name));
        auto commands = data_commands(*server_);
        // Keeps the last commands only, as many as are expected, because the log still holds those
        // of the previous case. The min keeps the iterator inside the list when the server saw
        // fewer: with one command logged and three expected, nothing is erased.
        commands.erase(commands.begin(),
                       commands.end() - static_cast<long>(std::min(commands.size(), expected.size())));
        EXPECT_EQ(commands, expected);
        std::vector<std::uint64_t> done;
        for (const auto& [d, total] : progress.calls) {
            done.push_back(d);
            EXPECT_EQ(total, c.size);
        }
        EXPECT_EQ(done, c.progress);
    }
    const auto all = server_->commands();
    ASSERT_FALSE(all.empty());
    // The session must be closed in an orderly way after the last transfer, not just dropped.
    EXPECT_EQ(all.back(), "QUIT");
    // Binary mode is essential here; in ASCII mode line endings inside the random bytes could be
    // rewritten.
    EXPECT_NE(std::find(all.begin(), all.end(), "TYPE I"), all.end());
}

TEST_F(FtpTest, PlainUploadOfSeveralMebibytesIsByteExact) {
    if (!start_plain()) return;
    // 3 MiB make 384 full pieces of 8192 bytes, and the extra 17 bytes force a short last one.
    const std::string content = random_bytes(3 * 1024 * 1024 + 17);
    auto r = handler(false).transfer(local("big", content), remote("big"), nullptr, nullptr, {});
    ASSERT_TRUE(r) << r.error().display();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(test::read_file(server_->data_dir() / "big") == content);
}

TEST_F(FtpTest, FtpsUploadSendsOneStoreAfterAuthTls) {
    if (!start_tls()) return;
    for (std::size_t size : {std::size_t{0}, std::size_t{20000}, std::size_t{5 * 1024 * 1024 + 3}}) {
        SCOPED_TRACE(size);
        const std::string name = "tls-" + std::to_string(size);
        const std::string content = random_bytes(size);
        Progress progress;
        auto r = handler(true).transfer(local(name, content), remote(name), progress.callback(), nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(server_->data_dir() / name) == content);
        EXPECT_EQ(data_commands(*server_).back(), "STOR " + remote(name));
        // Bytes handed to the connection as they go, then the whole size once the server has stored them.
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{size}, std::uint64_t{size}));
        // The total must stay the same and the count may never fall. Equal neighbours are allowed,
        // since the final report can repeat the last count.
        for (std::size_t i = 0; i < progress.calls.size(); ++i) {
            EXPECT_EQ(progress.calls[i].second, size);
            if (i > 0) {
                EXPECT_LE(progress.calls[i - 1].first, progress.calls[i].first);
            }
        }
    }
    const auto all = server_->commands();
    // This is the first command of the whole log, so the connection asks for TLS before any
    // account data is sent.
    EXPECT_EQ(all.front(), "AUTH TLS");
    // Three uploads gave three data commands: over TLS even the 5 MiB file goes in one STOR,
    // unlike the pieces of plain FTP.
    EXPECT_EQ(data_commands(*server_).size(), 3u);
}

TEST_F(FtpTest, ResumeAppendsTheTailFromTheOffset) {
    if (!start_plain()) return;
    const std::string content = random_bytes(20000);
    const std::string src = local("resume", content);
    // The remote file holds exactly the bytes up to the offset, so a correct resume appends the
    // other 10000 and yields the full content.
    put_remote("resume", content.substr(0, 10000));
    Progress progress;
    auto r = handler(false).transfer_with_resume(src, remote("resume"), progress.callback(), nullptr, 10000, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(test::read_file(server_->data_dir() / "resume") == content);
    EXPECT_EQ(data_commands(*server_),
              (std::vector<std::string>{"APPE " + remote("resume"), "APPE " + remote("resume")}));
    // Progress counts from the start of the file, not from the offset: 10000 + 8192 = 18192, then
    // the last 1808 bytes reach 20000.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{18192, 20000}, {20000, 20000}}));

    // At the end of the file: connect, log in, select the type, send nothing.
    r = handler(false).transfer_with_resume(src, remote("resume"), nullptr, nullptr, 20000, {});
    ASSERT_TRUE(r) << r.error().display();
    // Still the two commands of the first resume, so this call added none.
    EXPECT_EQ(data_commands(*server_).size(), 2u);
    EXPECT_EQ(server_->commands().back(), "QUIT");

    // Past the end: refused before connecting.
    const auto before = server_->commands().size();
    r = handler(false).transfer_with_resume(src, remote("resume"), nullptr, nullptr, 20001, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transfer failed: Checkpoint offset 20001 exceeds file size 20000");
    EXPECT_EQ(server_->commands().size(), before);
}

TEST_F(FtpTest, ResumeContinuesAtTheRemoteFileSize) {
    if (!start_plain()) return;
    const std::string content = random_bytes(40000);
    const std::string src = local("src", content);
    const std::uint64_t checkpoint = 20000;
    struct Case {
        const char* what;
        std::optional<std::string> remote;  // none: no remote file
        std::vector<std::string> verbs;     // data commands, in order
        int size_queries;
        std::optional<std::uint64_t> first_progress;
    };
    // The size of the remote file overrides the checkpoint of 20000. From 10000 bytes the
    // remaining 30000 need four pieces, from 30000 the remaining 10000 need two. A remote file
    // that is missing or larger than the source is written anew: five pieces, the first with STOR.
    // SIZE is asked twice where the remote file is kept and once where the upload starts over.
    for (const Case& c : {
             Case{"fewer bytes than the checkpoint",
                  content.substr(0, 10000),
                  {"APPE", "APPE", "APPE", "APPE"},
                  2,
                  10000 + 8192},
             Case{"more bytes than the checkpoint", content.substr(0, 30000), {"APPE", "APPE"}, 2, 30000 + 8192},
             Case{"the whole source", content, {}, 2, std::nullopt},
             Case{"larger than the source", std::string(50000, 'x'), {"STOR", "APPE", "APPE", "APPE", "APPE"}, 1, 8192},
             Case{"no remote file", std::nullopt, {"STOR", "APPE", "APPE", "APPE", "APPE"}, 1, 8192},
         }) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(server_->data_dir() / "dst");
        if (c.remote) put_remote("dst", *c.remote);
        // Marks the end of the log so far, so that only the commands of this case are counted
        // below.
        const auto before = server_->commands().size();
        Progress progress;
        auto r = handler(false).transfer_with_resume(src, remote("dst"), progress.callback(), nullptr, checkpoint, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(server_->data_dir() / "dst") == content);
        std::vector<std::string> verbs;
        int size_queries = 0;
        const auto all = server_->commands();
        for (auto it = all.begin() + static_cast<long>(before); it != all.end(); ++it) {
            if (*it == "SIZE " + remote("dst")) ++size_queries;
            if (it->rfind("STOR ", 0) == 0 || it->rfind("APPE ", 0) == 0) verbs.push_back(it->substr(0, 4));
        }
        EXPECT_EQ(verbs, c.verbs);
        EXPECT_EQ(size_queries, c.size_queries);
        EXPECT_EQ(all.back(), "QUIT");
        // No value means that the remote file was already complete, and then no progress call may
        // come at all.
        if (c.first_progress) {
            ASSERT_FALSE(progress.calls.empty());
            EXPECT_EQ(progress.calls.front().first, *c.first_progress);
            EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{40000}, std::uint64_t{40000}));
        } else {
            EXPECT_TRUE(progress.calls.empty());
        }
    }
}

TEST_F(FtpTest, FtpsResumeSendsOneAppend) {
    if (!start_tls()) return;
    const std::string content = random_bytes(30000);
    put_remote("r", content.substr(0, 1000));
    auto r = handler(true).transfer_with_resume(local("r", content), remote("r"), nullptr, nullptr, 1000, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(test::read_file(server_->data_dir() / "r") == content);
    // The remaining 29000 bytes go in a single APPE; plain FTP would cut them into four pieces.
    EXPECT_EQ(data_commands(*server_), (std::vector<std::string>{"APPE " + remote("r")}));
}

// libcurl writes what a handle without callbacks receives, such as the size probe's "Content-Length:" lines,
// to standard output, between the agent's log lines.
TEST_F(FtpTest, ResumedUploadsWriteOnlyTheAgentsLinesToStandardOutput) {
    const std::string content = random_bytes(30000);
    const std::regex log_line(R"(\S+Z  INFO vyn_agent::core::protocols::ftp: .*)");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "FTPS" : "FTP");
        if (!start(tls)) return;
        put_remote("r", content.substr(0, 10000));
        const std::string src = local("r", content);
        // The filter is set before the capture starts, so that the one info line expected from the
        // handler is let through.
        log::set_filter("info");
        test::StdoutCapture capture;
        ASSERT_TRUE(capture.ok());
        // The checkpoint differs from what the server holds, so the handler logs where it continues.
        auto r = handler(tls).transfer_with_resume(src, remote("r"), nullptr, nullptr, 5000, {});
        // The capture ends before the checks below, so their own failure messages are not
        // swallowed by it.
        const std::string out = capture.finish();
        // The filter is global to the process and must be put back before the first ASSERT, which
        // could leave the function early.
        log::set_filter("");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(server_->data_dir() / "r") == content);
        // Protocol lines end in CR LF and the agent's log lines do not, so a stray carriage return
        // gives away text that came from the server exchange.
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
        std::istringstream lines(out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_TRUE(std::regex_match(line, log_line)) << line;
        }
        // Exactly one line is expected, the note that the upload continues at 10000 instead of
        // 5000. An output that is merely empty would fail too.
        EXPECT_EQ(count, 1) << out;
        EXPECT_NE(out.find("holds 10000 bytes; continuing there instead of at 5000"), std::string::npos) << out;
    }
}

TEST_F(FtpTest, FailuresNameTheStep) {
    if (!start_plain()) return;
    const std::string src = local("f", random_bytes(100));

    FtpConfig bad_password = config_for(*server_, false);
    bad_password.password = "wrong";
    auto r = FtpHandler(bad_password, {short_limits(), {}}).transfer(src, remote("f"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("Transfer failed: FTP login failed: ", 0), 0u) << r.error().display();
    // A failed login must end the session before anything is stored.
    EXPECT_TRUE(data_commands(*server_).empty());

    const std::string missing = remote("no-such-folder/f");
    r = handler(false).transfer(src, missing, nullptr, nullptr, {});
    ASSERT_FALSE(r);
    // Only the beginning is fixed, up to the step and the path; what follows is the reason
    // reported for the failed command.
    EXPECT_EQ(r.error().display().rfind("Transfer failed: Failed to upload file '" + missing + "': ", 0), 0u)
        << r.error().display();

    r = handler(false).transfer((dir_ / "absent").string(), remote("f"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Source file not found: " + (dir_ / "absent").string());

    FtpConfig closed = config_for(*server_, false);
    // Nothing listens on this port, so the system refuses the connection at once and the complete
    // text can be compared.
    closed.port = test::free_port();
    r = FtpHandler(closed, {short_limits(), {}}).transfer(src, remote("f"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transfer failed: Failed to connect to 127.0.0.1:" + std::to_string(closed.port) +
                                       ": Connection refused");
}

TEST_F(FtpTest, LineBreaksInSettingsAreRefusedBeforeConnecting) {
    if (!start_plain()) return;
    const std::string src = local("f", "x");
    struct Case {
        const char* what;
        FtpConfig config;
        std::string path;
    };
    const FtpConfig good = config_for(*server_, false);
    std::vector<Case> cases;
    // FTP commands end at a line break, so a break inside a value would let the rest of it pass as
    // a command of its own. Each case spoils one field of its own copy of the good settings, and
    // the name in the case is also the name expected in the error.
    cases.push_back({"host name", good, remote("f")});
    cases.back().config.host = "127.0.0.1\r\nSITE x";
    cases.push_back({"user name", good, remote("f")});
    cases.back().config.username += "\r\nDELE /etc/passwd";
    cases.push_back({"password", good, remote("f")});
    // The explicit length of 4 keeps the NUL and the "x" behind it; built from the bare literal,
    // the string would end after "pw".
    cases.back().config.password = std::string("pw\0x", 4);
    cases.push_back({"remote path", good, remote("f") + "\nDELE x"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = FtpHandler(c.config, {short_limits(), {}}).transfer(src, c.path, nullptr, nullptr, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), std::string("Transfer failed: Refusing FTP settings: the ") + c.what +
                                           " contains a line break or NUL character");
    }
    // No command reached the server in any of the four cases, so the refusal comes before the
    // login.
    EXPECT_TRUE(server_->commands().empty());
}

TEST_F(FtpTest, FtpsRefusedByServerWithoutTlsNeverSendsTheUserName) {
    // The server here speaks no TLS, but handler(true) passes the CA file on, so the CA is needed
    // all the same.
    if (!ca_.error().empty()) GTEST_SKIP() << ca_.error();
    if (!start_plain()) return;
    auto r = handler(true).transfer(local("f", "data"), remote("f"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("Transfer failed: Failed to upgrade to TLS: ", 0), 0u) << r.error().display();
    // Without TLS the name would travel in clear text, so the upload must stop at the refused AUTH
    // and not fall back to a plain login.
    for (const auto& c : server_->commands()) EXPECT_NE(c.rfind("USER", 0), 0u) << c;
}

TEST_F(FtpTest, FtpsRefusesUntrustedOrMisnamedCertificates) {
    if (!start_tls("DNS:wrong.example")) return;
    const std::string src = local("f", "data");
    // The first round does not trust the CA. The second trusts it, which leaves the name as the
    // only fault: the certificate is for wrong.example while the connection goes to 127.0.0.1.
    for (bool trust_test_ca : {false, true}) {
        SCOPED_TRACE(trust_test_ca);
        auto r = handler(true, trust_test_ca).transfer(src, remote("f"), nullptr, nullptr, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind("Transfer failed: Failed to upgrade to TLS: ", 0), 0u)
            << r.error().display();
    }
    // The password must stay unsent when the certificate is rejected.
    for (const auto& c : server_->commands()) EXPECT_NE(c.rfind("PASS", 0), 0u) << c;
    EXPECT_FALSE(std::filesystem::exists(server_->data_dir() / "f"));
}

TEST_F(FtpTest, StalledServerTimesOut) {
    if (!start_plain()) return;
    const std::string src = local("f", random_bytes(100000));
    struct Case {
        const char* when;
        bool stop_before_connect;
    };
    for (const Case& c : {Case{"before the greeting", true}, Case{"mid-transfer", false}}) {
        SCOPED_TRACE(c.when);
        // The system still completes TCP connections for a stopped process that listens, so the
        // client connects and then waits for a greeting that does not come.
        if (c.stop_before_connect) server_->process().signal_tree(SIGSTOP);
        Progress progress;
        // Freezes the server after the first reported piece, when most of the 100000 bytes are
        // still to be sent. Before the greeting there is no progress, so the first case never gets
        // here.
        auto callback = [&](std::uint64_t, std::uint64_t) { server_->process().signal_tree(SIGSTOP); };
        const auto start = std::chrono::steady_clock::now();
        auto r = handler(false).transfer(src, remote("f"), callback, nullptr, {});
        const auto took = std::chrono::steady_clock::now() - start;
        // Continued before the checks, because a failed ASSERT leaves the test and the next case
        // needs a running server.
        server_->process().signal_tree(SIGCONT);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
        // Far above the limit of two seconds, so a slow machine passes but a wait without a limit
        // does not.
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

// A stop request that comes well into a server's silence ends the upload at once as cancelled, not at the
// stall limit.
TEST_F(FtpTest, StopEndsAStalledUploadAtOnce) {
    if (!start_plain()) return;
    const std::string src = local("f", random_bytes(100000));
    for (const char* when : {"before the greeting", "waiting for a reply mid-upload"}) {
        SCOPED_TRACE(when);
        const bool before_greeting = when[0] == 'b';
        std::stop_source stop;
        std::promise<void> stalled;
        // Written by the stopper thread and read by the test thread, hence atomic. The delay is
        // measured from the stop request, not from the start of the upload.
        std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
        auto stall = [&] {
            server_->process().signal_tree(SIGSTOP);
            stalled.set_value();
        };
        std::jthread stopper([&, waiting = stalled.get_future()]() mutable {
            waiting.wait();
            // Puts the request well inside the silence, when the transfer has nothing to do but
            // wait, and still long before the limit of five seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            stopped_at = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        if (before_greeting) stall();
        bool reported = false;
        auto callback = [&](std::uint64_t, std::uint64_t) {
            // The callback can run more than once, but stall must not: setting the value of the
            // promise a second time would throw.
            if (!std::exchange(reported, true) && !before_greeting) stall();
        };
        // Five seconds instead of the usual two, so that an end within 200 ms of the request
        // cannot be the stall limit at work.
        FtpOptions options{{std::chrono::seconds(5), std::chrono::seconds(5)}, std::nullopt};
        auto r = FtpHandler(config_for(*server_, false), options)
                     .transfer(src, remote("f"), callback, nullptr, stop.get_token());
        const auto took = std::chrono::steady_clock::now() - stopped_at.load();
        // If the upload ended before it reported anything, nobody has released the stopper yet and
        // the join below would wait forever.
        if (!reported && !before_greeting) stalled.set_value();
        stopper.join();
        server_->process().signal_tree(SIGCONT);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Transfer failed: Transfer cancelled");
        EXPECT_LT(took, std::chrono::milliseconds(200));
    }
}

TEST_F(FtpTest, ServerKilledMidTransferFails) {
    if (!start_plain()) return;
    const std::string src = local("f", random_bytes(100000));
    // Killing every process of the server closes the control and data connections together, with
    // no reply to the upload.
    auto callback = [&](std::uint64_t, std::uint64_t) { server_->process().signal_tree(SIGKILL); };
    auto r = handler(false).transfer(src, remote("f"), callback, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("Transfer failed: ", 0), 0u) << r.error().display();
    // The exact wording depends on where the loss is noticed, so only the prefix and the retry
    // decision are checked.
    EXPECT_TRUE(is_retryable_error(r.error().display())) << r.error().display();
}

// A peer that goes through the login, takes the stored bytes and then ends the control connection
// instead of replying: the upload fails with a lost connection, which is worth another attempt.
TEST(FtpPeer, ControlConnectionEndedBeforeTheReplyIsALostConnection) {
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back into
    // the parameter. The caller owns the descriptor and closes it.
    auto listen_on_loopback = [](int& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        return fd;
    };
    int control_port = 0;
    int data_port = 0;
    const int control_listener = listen_on_loopback(control_port);
    const int data_listener = listen_on_loopback(data_port);
    std::thread peer([&] {
        const int c = ::accept(control_listener, nullptr, nullptr);
        auto say = [&](const std::string& line) { (void)!::write(c, line.data(), line.size()); };
        // Reads one command byte by byte up to the line feed and drops the carriage return. When
        // the client has gone the line comes back empty, which ends the loop below.
        auto command = [&] {
            std::string line;
            char ch = 0;
            while (::read(c, &ch, 1) == 1 && ch != '\n') {
                if (ch != '\r') line.push_back(ch);
            }
            return line;
        };
        say("220 ready\r\n");
        for (std::string line = command(); !line.empty(); line = command()) {
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == "USER")
                say("331 password\r\n");
            else if (verb == "PASS")
                say("230 in\r\n");
            else if (verb == "PWD")
                say("257 \"/\"\r\n");
            else if (verb == "TYPE")
                say("200 binary\r\n");
            else if (verb == "PASV") {
                // The reply carries the port as two bytes, high and low: 50021 would be sent as
                // 195,101, since 195 * 256 + 101 = 50021.
                say(fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})\r\n", data_port / 256, data_port % 256));
            } else if (verb == "STOR") {
                say("150 go ahead\r\n");
                const int d = ::accept(data_listener, nullptr, nullptr);
                char buf[4096];
                // Reads until the client closes the data connection, so the whole file has been
                // taken before the control connection ends.
                while (::read(d, buf, sizeof(buf)) > 0) {
                }
                ::close(d);
                break;  // the reply to the store never comes
            } else {
                // Everything else is turned down, EPSV among it, which makes libcurl fall back to
                // the PASV answered above.
                say("502 no\r\n");
            }
        }
        ::close(c);
    });
    TempDir dir;
    test::write_file(dir / "f", std::string(1000, 'x'));
    FtpHandler handler(FtpConfig{"127.0.0.1", static_cast<std::uint16_t>(control_port), "u", "p", false},
                       FtpOptions{short_limits(), std::nullopt});
    auto r = handler.transfer((dir / "f").string(), "f", nullptr, nullptr, {});
    // The thread must be joined before the first ASSERT; destroying a thread that is still
    // joinable ends the program.
    peer.join();
    ::close(control_listener);
    ::close(data_listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              std::string("Transfer failed: Failed to upload file 'f': ") + kControlConnectionLost);
    EXPECT_TRUE(is_retryable_error(r.error().display()));
}

// Fills in a complete job for the loopback address; the tests pass it to execute_job directly and
// do not wait for its schedule. Two retries mean three attempts at most, the number expected below
// where a failure is retried.
ScheduledJob ftps_job(const std::string& source, int port) {
    ScheduledJob job;
    job.id = "ftps-job";
    job.name = "ftps";
    job.schedule = "0 * * * * *";
    job.source = source;
    job.destination = "/up.bin";
    job.protocol = "ftps";
    job.host = "127.0.0.1";
    job.port = static_cast<std::uint16_t>(port);
    job.username = "u";
    job.password = "p";
    job.max_retries = 2;
    return job;
}

// Stand-in FTPS servers run through the executor. A refusal that comes with a reset data connection is the
// server's answer, given up at once, and so is one that comes after the whole file was sent (the reply
// libcurl reads when no send failed first); a control connection reset mid-upload is a lost connection, retried.
TEST(FtpPeer, FtpsRefusalIsFinalAndAResetControlConnectionIsRetried) {
    TestCa ca;
    if (!ca.error().empty()) GTEST_SKIP() << ca.error();
    ASSERT_TRUE(ca.issue("server", "DNS:localhost,IP:127.0.0.1")) << ca.error();
    TempDir dir;
    test::write_file(dir / "up.bin", random_bytes(1024 * 1024));
    struct Case {
        const char* scenario;
        int attempts;
        std::string text;
        const char* holds;
        const char* lacks;
    };
    // The doubled "Transfer failed:" is right: one comes from the executor, the other from the
    // handler's own error. After retries the outer one also gives the number of attempts. The text
    // in lacks is lower case because it is searched in a lowered copy.
    for (const Case& c : {
             Case{"refuse-store", 1, "Transfer failed: Transfer failed: Failed to upload file '/up.bin': ", "550",
                  "connection reset"},
             Case{"reset-control", 3,
                  "Transfer failed after 3 attempts: Transfer failed: Failed to upload file '/up.bin': ",
                  "Connection reset by peer", nullptr},
             Case{"refuse-stored", 1, "Transfer failed: Transfer failed: Failed to upload file '/up.bin': ",
                  "server did not report OK, got 452", "connection reset"},
         }) {
        SCOPED_TRACE(c.scenario);
        // A new server for each case, so that its counts of connections and commands start at
        // zero.
        test::FtpScriptServer server({c.scenario, ca.cert_file("server"), ca.key_file("server")});
        ASSERT_TRUE(server.error().empty()) << server.error();
        ExecutorSeams seams;
        // Takes the place of the normal way to build a handler, so that the job's own address and
        // account are used together with the test CA and the short limits.
        seams.build_handler = [&](const ScheduledJob& j) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
            FtpConfig config{*j.host, *j.port, *j.username, j.password, true};
            return Ok(std::unique_ptr<ProtocolHandler>(
                std::make_unique<FtpHandler>(config, FtpOptions{short_limits(), ca.ca_file()})));
        };
        test::FakeClock clock;
        // The executor goes by this clock, so the retries do not cost the test real waiting time.
        seams.clock = &clock;
        TransferQueue queue;
        auto result = execute_job(ftps_job((dir / "up.bin").string(), server.port()), queue, seams);
        ASSERT_FALSE(result.ok());
        const std::string& text = result.error();
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_NE(text.find(c.holds), std::string::npos) << text;
        std::string lower = text;
        // The cast to unsigned char is required: tolower is undefined for the negative values a
        // plain char can have.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (c.lacks) {
            EXPECT_EQ(lower.find(c.lacks), std::string::npos) << text;
        }
        EXPECT_EQ(server.connections(), c.attempts);
        const auto commands = server.commands();
        // Every attempt makes one connection and sends one STOR, so both counts must equal the
        // number of attempts.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR /up.bin"), c.attempts);
    }
}

// A server whose disk fills takes the upload (150), then fails a write, replies 451 and closes the data
// connection. Plain FTP sends each piece whole before it reads the reply, so libcurl reads that reply: the
// failure names it and is final. FTPS streams the file in one command: while bytes are left to send, the
// send fails on the closed data connection, and libcurl then closes the control connection without
// reading the reply that waits there, so the failure reads as a lost connection and is retried to the last
// attempt. (Had the rest of the file already been in the socket buffers, libcurl would read the reply as
// for plain FTP; 32 MiB is more than loopback's buffers hold.)
TEST_F(FtpTest, UploadRefusedPartWayByAFullDisk) {
    struct Case {
        const char* what;
        bool tls;
        std::size_t size;
        int attempts;
        const char* lead;
        std::vector<std::string> ends;
    };
    // In plain FTP the first 32 pieces of 8192 bytes fill the 256 KiB exactly, so the failure
    // comes at an APPE. The FTPS text speaks of appending as well, because it belongs to the last
    // attempt, which continues the partial file left by the one before.
    for (const Case& c : {Case{"FTP",
                               false,
                               1024 * 1024,
                               1,
                               "Transfer failed: Transfer failed: Failed to append to file '{}': ",
                               {"server did not report OK, got 451"}},
                          Case{"FTPS",
                               true,
                               32 * 1024 * 1024,
                               3,
                               "Transfer failed after 3 attempts: Transfer failed: Failed to append to file '{}': ",
                               {"Send failure: Connection reset by peer", "Send failure: Broken pipe"}}}) {
        SCOPED_TRACE(c.what);
        // Writes past 256 KiB fail (EFBIG); vsftpd answers any failed write with the same 451 as a full disk.
        if (!start(c.tls, 256 * 1024)) return;
        ScheduledJob job = ftps_job(local("up.bin", random_bytes(c.size)), server_->port());
        job.protocol = c.tls ? "ftps" : "ftp";
        // The real server needs an absolute path in its data folder and its own account, in place
        // of the values that suit the scripted peers.
        job.destination = remote("up.bin");
        job.username = server_->user().name;
        job.password = server_->user().password;
        ExecutorSeams seams;
        seams.build_handler = [&](const ScheduledJob& j) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
            FtpConfig config{*j.host, *j.port, *j.username, j.password, c.tls};
            return Ok(std::unique_ptr<ProtocolHandler>(
                std::make_unique<FtpHandler>(config, FtpOptions{short_limits(), ca_.ca_file()})));
        };
        test::FakeClock clock;
        seams.clock = &clock;
        TransferQueue queue;
        auto result = execute_job(job, queue, seams);
        ASSERT_FALSE(result.ok());
        const std::string& text = result.error();
        // The format text comes from the table at run time, so it has to be wrapped to get past
        // the compile-time check of fmt.
        const std::string lead = fmt::format(fmt::runtime(c.lead), remote("up.bin"));
        // An ASSERT, because the next line cuts the text at the length of this lead and relies on
        // it being there.
        ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
        // The rest must equal one of the listed endings in full. FTPS has two, since a send on a
        // connection closed by the peer can fail as a reset or as a broken pipe, depending on
        // timing.
        EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), text.substr(lead.size())), c.ends.end()) << text;
        // The server named the fault on the control connection at every attempt.
        const auto replies = server_->replies();
        // The server was started for this case alone, so the count is one for plain FTP and three
        // for the retried FTPS upload.
        EXPECT_EQ(std::count(replies.begin(), replies.end(), "451 Failure writing to local file."), c.attempts);
    }
}

// A port that takes the TCP connection and never greets is most likely an implicit-TLS port; the text says
// so, and keeps "timed out". Other connection failures get no such hint.
TEST(FtpPeer, NoGreetingOnAMadeConnectionSuggestsTheExplicitTlsPort) {
    const std::string hint =
        "; no FTP greeting arrived: if this is an implicit-TLS port (often 990), use the server's explicit-TLS "
        "port (usually 21), since implicit TLS is not supported";
    TempDir dir;
    test::write_file(dir / "f", "data");
    test::SilentListener silent;
    // This peer does greet and then goes silent, which sets it apart from the silent listener: the
    // wait times out in both, but only a missing greeting may bring the hint.
    test::FtpScriptServer greeted({"stall-greeted", std::nullopt, std::nullopt});
    ASSERT_TRUE(greeted.error().empty()) << greeted.error();
    // A listener whose queue is full: the kernel drops the connection attempt, no TCP connection is made.
    test::SilentListener full(0);
    ASSERT_TRUE(full.fill_queue());
    const int refused = test::free_port();

    struct Case {
        const char* what;
        int port;
        bool tls;
        bool hint;
        const char* holds;
    };
    // The hint is tied to a connection that was made and stayed without a greeting, with or
    // without TLS. The other three cases share its timeout or its failure to connect, but not that
    // combination.
    for (const Case& c : {Case{"silent, FTPS", silent.port, true, true, "timed out"},
                          Case{"silent, FTP", silent.port, false, true, "timed out"},
                          Case{"greeted, then silent", greeted.port(), true, false, "timed out"},
                          Case{"connection never made", full.port, true, false, "timed out"},
                          Case{"refused", refused, true, false, "Connection refused"}}) {
        SCOPED_TRACE(c.what);
        FtpConfig config{"127.0.0.1", static_cast<std::uint16_t>(c.port), "u", "p", c.tls};
        const auto start = std::chrono::steady_clock::now();
        auto r = FtpHandler(config, FtpOptions{{std::chrono::seconds(1), std::chrono::seconds(2)}, std::nullopt})
                     .transfer((dir / "f").string(), "f", nullptr, nullptr, {});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_FALSE(r);
        const std::string text = r.error().display();
        EXPECT_NE(text.find(c.holds), std::string::npos) << text;
        // With or without the hint, the text must still be recognised as worth another attempt.
        EXPECT_TRUE(is_retryable_error(text)) << text;
        if (c.hint) {
            EXPECT_EQ(text.rfind(fmt::format("Transfer failed: Failed to connect to 127.0.0.1:{}: ", c.port), 0), 0u)
                << text;
            // Checked first because the subtraction below is unsigned and would wrap round for a
            // text shorter than the hint.
            ASSERT_GE(text.size(), hint.size()) << text;
            EXPECT_EQ(text.substr(text.size() - hint.size()), hint) << text;
        } else {
            EXPECT_EQ(text.find("greeting"), std::string::npos) << text;
        }
    }
}

TEST_F(FtpTest, SourceThatChangesSizeFailsTheUpload) {
    struct Case {
        const char* what;
        bool tls;
        bool grow;
        std::size_t size;
        std::string expected_prefix;
    };
    auto lead = [](std::size_t size) {
        return fmt::format("Transfer failed: Source file changed during upload: expected {} bytes, read ", size);
    };
    const std::size_t big = 32 * 1024 * 1024;
    bool tls_started = false;
    // The handler counts what it really read. A file cut to 50000 bytes gives that number, while a
    // grown one gives the size plus one: four bytes are added, but one byte past the expected end
    // is enough to notice. For the cut FTPS file the count depends on timing, so its prefix stops
    // after "read ".
    for (const Case& c : {Case{"plain, truncated", false, false, 200000, lead(200000) + "50000"},
                          Case{"plain, grown", false, true, 200000, lead(200000) + "200001"},
                          Case{"FTPS, truncated", true, false, big, lead(big)},
                          Case{"FTPS, grown", true, true, big, lead(big) + std::to_string(big + 1)}}) {
        SCOPED_TRACE(c.what);
        // One plain server serves the first two cases, and the first FTPS case replaces it with a
        // TLS server that the last case uses again.
        if (c.tls && !tls_started) {
            if (!start_tls()) return;
            tls_started = true;
        } else if (!server_) {
            if (!start_plain()) return;
        }
        const std::string name = std::string("changing-") + (c.tls ? "tls-" : "plain-") + (c.grow ? "grown" : "cut");
        const std::string src = local(name, random_bytes(c.size));
        // A plain bool is enough: within a case just one thread calls change, the uploading one
        // for plain FTP and the watcher for FTPS.
        bool changed = false;
        auto change = [&] {
            if (changed) return;
            changed = true;
            if (c.grow) {
                std::ofstream(src, std::ios::app) << "more";
            } else {
                // Both sizes are smaller than the original, and 50000 lies beyond the first piece,
                // so the upload is already under way when the end moves.
                std::filesystem::resize_file(src, c.tls ? 1024 * 1024 : 50000);
            }
        };
        // Plain FTP reports each piece; FTPS only at the end, so a watcher changes the source once data arrives,
        // with the server frozen meanwhile.
        std::jthread watcher([&] {
            if (!c.tls) return;
            const auto target = server_->data_dir() / name;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            std::error_code ec;
            // For a missing file file_size returns the largest value and sets ec, so ec has to be
            // tested too, or the loop would end before the upload has begun.
            while (std::filesystem::file_size(target, ec) == 0 || ec) {
                // Giving up leaves the source unchanged, so the test fails at its checks and does
                // not hang.
                if (std::chrono::steady_clock::now() > give_up) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            server_->process().signal_tree(SIGSTOP);
            change();
            server_->process().signal_tree(SIGCONT);
        });
        auto r = handler(c.tls).transfer(src, remote(name),
                                         [&](std::uint64_t, std::uint64_t) {
                                             if (!c.tls) change();
                                         },
                                         nullptr, {});
        watcher.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind(c.expected_prefix, 0), 0u) << r.error().display();
        // A prefix that ends in a blank is the one with the open count; all others are complete
        // texts and are compared in full.
        if (!c.expected_prefix.empty() && c.expected_prefix.back() != ' ') {
            EXPECT_EQ(r.error().display(), c.expected_prefix);
        }
    }
}

TEST_F(FtpTest, StalledTransferCostsNoCpu) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "FTPS" : "FTP");
        if (!start(tls)) return;
        // FTPS needs far more data than the socket buffers hold, or everything could be sent
        // before the server is frozen. For plain FTP a few pieces are enough, as the freeze comes
        // right after the first.
        const std::string src = local("stalled", random_bytes(tls ? 64 * 1024 * 1024 : 100000));
        clockid_t clock{};
        // Takes the clock of this thread, which also runs the transfer, so that the watcher can
        // read how much CPU time the waiting uses.
        ASSERT_EQ(::pthread_getcpuclockid(::pthread_self(), &clock), 0);
        std::atomic<bool> stalled{false};
        // CPU time of the transferring thread over one second of the stall, once the socket buffers are full.
        std::atomic<std::int64_t> stalled_cpu{-1};
        auto stall = [&] {
            // The exchange makes sure that the server is stopped once, however often the callback
            // or the watcher comes here.
            if (!stalled.exchange(true)) server_->process().signal_tree(SIGSTOP);
        };
        // Plain FTP stalls after its first piece; FTPS once its one data connection carries data. Half a second
        // later the socket buffers are full and only waiting is left, until the stall limit ends it at 2 s.
        std::jthread watcher([&] {
            const auto target = server_->data_dir() / "stalled";
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            std::error_code ec;
            while (!stalled) {
                if (std::chrono::steady_clock::now() > give_up) return;
                // A size above zero means that the data connection is carrying bytes. For a
                // missing file the size is a huge value, which the test of ec sorts out.
                if (tls && std::filesystem::file_size(target, ec) > 0 && !ec) stall();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const auto before = cpu_time(clock);
            // The measurement ends 1.5 seconds after the freeze, inside the limit of two seconds,
            // so only waiting is measured and not the handling of the timeout.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stalled_cpu = (cpu_time(clock) - before).count();
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = handler(tls).transfer(src, remote("stalled"),
                                       [&](std::uint64_t, std::uint64_t) {
                                           if (!tls) stall();
                                       },
                                       nullptr, {});
        const auto took = std::chrono::steady_clock::now() - start;
        watcher.join();
        // The server has to run again before the checks, since the loop goes on to replace it.
        server_->process().signal_tree(SIGCONT);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
        // Without a measurement the CPU check below would pass on -1 and prove nothing.
        ASSERT_GE(stalled_cpu.load(), 0);
        EXPECT_LT(took, std::chrono::seconds(10));
        // A few wakeups a second, not one a millisecond (which cost 80-400 ms here).
        EXPECT_LT(std::chrono::nanoseconds(stalled_cpu.load()), std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace vyn
