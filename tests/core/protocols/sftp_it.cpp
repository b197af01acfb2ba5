// SftpHandler against OpenSSH's sshd on 127.0.0.1 with its own host key and a test account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "core/protocols/sftp.hpp"
#include "jobs/executor.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/random_bytes.hpp"
#include "support/scoped_umask.hpp"
#include "support/special_files.hpp"
#include "support/ssh_server.hpp"

namespace vyn {
namespace {

using test::SshServer;
using test::TempDir;

// The second argument depends on nothing but the size: n = 20000 passes 20007 on each call.
std::string random_bytes(std::size_t n) {
    return test::random_bytes(n, n + 7);
}

// Relies on the names test::temp_files_in reports. The tests use it both to see that a download
// has begun and to see that nothing was left behind.
bool has_part_file(const std::filesystem::path& dir) {
    return !test::temp_files_in(dir).empty();
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa". The callers pass log phrases that cannot overlap themselves.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The child processes of `pid`, oldest first.
std::vector<pid_t> children_of(pid_t pid) {
    // The kernel lists here the children started by the process's main thread. If the file cannot
    // be opened, the loop reads nothing and the result is empty.
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
    std::vector<pid_t> kids;
    for (pid_t kid; in >> kid;) kids.push_back(kid);
    auto started = [](pid_t p) {
        std::ifstream stat(fmt::format("/proc/{}/stat", p));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field is the process name in parentheses, which may itself hold spaces or
        // brackets. Fields are therefore counted from behind the last closing bracket and the
        // space after it.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        // The text now begins with field 3, the state. Twenty reads later `field` holds field 22,
        // the start time in clock ticks since boot.
        for (int i = 3; i <= 22 && rest >> field; ++i) {
        }
        return std::stoull(field.empty() ? "0" : field);
    };
    // Pids wrap around, so a lower one may belong to a newer process. The start time is compared
    // first, and the pid only separates processes started in the same tick.
    std::sort(kids.begin(), kids.end(),
              [&](pid_t a, pid_t b) { return std::pair(started(a), a) < std::pair(started(b), b); });
    return kids;
}

// Children go first: once the parent is dead they are handed to another process and can no longer
// be found below `pid`. SIGKILL also ends processes that SIGSTOP has frozen, which the split tests
// depend on.
void kill_tree(pid_t pid) {
    for (pid_t kid : children_of(pid)) kill_tree(kid);
    ::kill(pid, SIGKILL);
}

// Looks at the first temporary file alone. Zero stands both for no such file and for one that is
// still empty, so a caller can poll for the first written bytes.
std::uint64_t part_file_size(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& name : test::temp_files_in(dir)) return std::filesystem::file_size(dir / name, ec);
    return 0;
}

// With a start position of 0, rfind can match only at the beginning and does not search the rest
// of the text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// GoogleTest builds a new fixture object for each test, with its own server and folder members, so
// one test may freeze or kill the server without upsetting the next. Cases looped over inside one
// test do share them, which is why those loops reset files and run the case that kills the server
// last. Handlers are made per transfer from the configurations below.
class SftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a usable sshd the tests are skipped, not failed.
        if (!server_.error().empty()) GTEST_SKIP() << server_.error();
        known_hosts_ = dir_ / "known_hosts";
        // Lists the server's real key, so the handlers below pass the host key check unless a test
        // rewrites the file.
        test::write_file(known_hosts_, server_.known_hosts_line() + "\n");
    }
    SftpConfig password_config() const {
        return SftpConfig{"127.0.0.1", server_.port(), server_.user().name, server_.user().password, std::nullopt};
    }
    SftpConfig key_config(const std::filesystem::path& key, std::optional<std::string> passphrase) const {
        // The password slot carries the key's passphrase when a key path is set. An account
        // password put there is therefore tried on the key and not on the account.
        return SftpConfig{"127.0.0.1", server_.port(), server_.user().name, std::move(passphrase), key.string()};
    }
    // Both limits are two seconds, short enough for the stalled-server test to demand an end
    // within ten.
    SftpHandler handler(SftpConfig config) const {
        return SftpHandler(std::move(config),
                           SshOptions{{std::chrono::seconds(2), std::chrono::seconds(2)}, {known_hosts_}});
    }
    SftpHandler handler() const { return handler(password_config()); }
    // Transfers of at least `min_size` bytes move over `sessions` connections.
    SftpHandler split_handler(std::uint64_t min_size, unsigned sessions) const {
        // Same limits and known hosts as handler(), so a difference in outcome comes from
        // splitting alone. A `min_size` of 1 makes each file that is not empty eligible.
        SshOptions options{{std::chrono::seconds(2), std::chrono::seconds(2)}, {known_hosts_}};
        options.split_min_size = min_size;
        options.split_sessions = sessions;
        return SftpHandler(password_config(), options);
    }
    // Reads sshd's log, which gains one such line per successful password login. The difference
    // between two calls is the number of connections a transfer opened; logins by key are not
    // counted.
    std::size_t logins() const { return count_of(server_.log_text(), "Accepted password for "); }
    std::string remote(const std::string& name) const { return server_.remote_path(name); }
    std::string local(const std::string& name, const std::string& content) const {
        test::write_file(dir_ / name, content);
        return (dir_ / name).string();
    }
    // A remote file as the test account would have left it.
    void put_remote(const std::string& name, const std::string& content) {
        test::write_file(server_.data_dir() / name, content);
        // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs
        // on. Giving a file to another account needs the rights to do so.
        ASSERT_EQ(::chown((server_.data_dir() / name).c_str(), server_.user().uid, server_.user().gid), 0);
    }

    SshServer server_;
    TempDir dir_;
    std::filesystem::path known_hosts_;
};

// Sends each file up with a password and fetches it back with a key, so both logins carry data in
// the same round trip.
TEST_F(SftpTest, UploadAndDownloadAreByteExact) {
    // An empty file, one of two full 8,192-byte pieces and a rest of 3,616, and one of several
    // megabytes that ends off a piece boundary.
    for (std::size_t size : {std::size_t{0}, std::size_t{20000}, std::size_t{4 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const std::string content = random_bytes(size);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        auto r = handler().transfer(local(name, content), remote(name),
                                    [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); }, nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(server_.data_dir() / name) == content);
        // One call per piece, rounded up: 20000 gives 28191 / 8192 = 3, and 0 gives 8191 / 8192 =
        // 0, so an empty upload reports no progress at all.
        EXPECT_EQ(calls.size(), (size + 8191) / 8192);
        if (size == 20000) {
            EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                 {8192, 20000}, {16384, 20000}, {20000, 20000}}));
        }

        // Set up after the upload, so the message looked for below can only come from the
        // download.
        test::LogCapture logs("info");
        const auto back = dir_ / (name + ".back");
        // The old text is longer than the empty file, so a download of 0 bytes must still clear
        // what was there.
        test::write_file(back, "older and longer content than some of the files");
        calls.clear();
        r = handler(key_config(server_.client_key(), std::nullopt))
                .transfer(remote(name), back.string(),
                          [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); }, nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(back) == content);
        // A download counts the bytes written locally.
        if (size == 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            // Stops the test here if there were no calls, since back() on an empty vector is
            // undefined.
            ASSERT_FALSE(calls.empty());
            // The size of a download's steps is not fixed by the test. Only the last count and the
            // rising order are checked.
            EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{size}, std::uint64_t{size}));
            EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
        }
        EXPECT_TRUE(logs.contains(fmt::format("SFTP pull completed: {} bytes (remote size: {})", size, size)));
        auto size_of = handler().get_source_size(remote(name), "", {});
        ASSERT_TRUE(size_of) << size_of.error().display();
        EXPECT_EQ(*size_of, size);
    }
    // Nothing but the downloaded files is left beside them.
    EXPECT_FALSE(has_part_file(dir_.path()));
}

// Goes through the offsets a resume can be given: inside both files, at the end of the source,
// past the source, and past what the remote file holds.
TEST_F(SftpTest, ResumeWritesFromTheOffset) {
    const std::string content = random_bytes(20000);
    const std::string src = local("r", content);
    // The remote side starts with exactly the bytes the offset claims. A transfer that began at 0
    // would show in the reported counts, not in the content.
    put_remote("r", content.substr(0, 10000));
    std::vector<std::uint64_t> done;
    auto r = handler().transfer_with_resume(
        src, remote("r"), [&](std::uint64_t d, std::uint64_t) { done.push_back(d); }, nullptr, 10000, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(test::read_file(server_.data_dir() / "r") == content);
    // Counts include the skipped part: 10000 + 8192 = 18192, and the remaining 1808 bytes bring it
    // to 20000.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{18192, 20000}));

    // An offset equal to the file size is valid: nothing is left to send, and the complete remote
    // file must come through unchanged.
    r = handler().transfer_with_resume(src, remote("r"), nullptr, nullptr, 20000, {});
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(test::read_file(server_.data_dir() / "r") == content);

    struct Case {
        std::string source;
        std::uint64_t offset;
        std::string expected;
    };
    put_remote("short", content.substr(0, 10000));
    // 20001 is the smallest offset past the end of the 20000-byte source. The missing source uses
    // offset 0, so that the offset cannot be what fails.
    for (const Case& c :
         {Case{src, 20001, "Transfer failed: Checkpoint offset 20001 exceeds file size 20000"},
          Case{(dir_ / "absent").string(), 0, "Source file not found: " + (dir_ / "absent").string()}}) {
        auto failed = handler().transfer_with_resume(c.source, remote("r"), nullptr, nullptr, c.offset, {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.expected);
    }
    // The offset lies within the source but 5000 bytes past the remote file's end. Writing there
    // would leave a gap, so the call has to fail before it touches the file, as the last check
    // shows.
    r = handler().transfer_with_resume(src, remote("short"), nullptr, nullptr, 15000, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transfer failed: Remote file size 10000 is less than checkpoint offset 15000");
    EXPECT_EQ(test::read_file(server_.data_dir() / "short"), content.substr(0, 10000));
}

// Runs one small upload per login method. Failures are compared by prefix, up to the opening of
// the session error, because the code and text behind it come from libssh2.
TEST_F(SftpTest, AuthenticationMethods) {
    const std::string src = local("a", "auth");
    struct Case {
        const char* what;
        SftpConfig config;
        std::string expected_prefix;  // empty: succeeds
    };
    SftpConfig bad_password = password_config();
    bad_password.password = "wrong";
    SftpConfig none = password_config();
    // With neither password nor key set, the handler has nothing to offer and must say so.
    none.password.reset();
    const auto fifo = dir_ / "key_fifo";
    // Opening a FIFO for reading waits until something opens it for writing. The key's file type
    // therefore has to be noticed before any plain open or read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Bounds the test should the key be read from the FIFO after all.
    test::PipeReleaser release(fifo, std::chrono::seconds(20));
    const Case cases[] = {
        {"key", key_config(server_.client_key(), std::nullopt), ""},
        {"key with passphrase", key_config(server_.client_key_with_passphrase(), SshServer::key_passphrase()), ""},
        {"wrong passphrase", key_config(server_.client_key_with_passphrase(), "nope"),
         "Transfer failed: Public key authentication failed: [Session("},
        // The account's password is not tried when a key is set.
        {"key and account password", key_config(server_.client_key_with_passphrase(), server_.user().password),
         "Transfer failed: Public key authentication failed: [Session("},
        {"password", password_config(), ""},
        {"wrong password", bad_password, "Transfer failed: Password authentication failed: [Session("},
        {"nothing", none, "Transfer failed: No authentication method provided"},
        {"key file is a FIFO", key_config(fifo, std::nullopt),
         "Transfer failed: Public key authentication failed: " + fifo.string() +
             " could not be read: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = handler(c.config).transfer(src, remote("a"), nullptr, nullptr, {});
        // An empty prefix marks success. It has to be told apart here because each text starts
        // with an empty prefix.
        if (c.expected_prefix.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(starts_with(r.error().display(), c.expected_prefix)) << r.error().display();
        }
    }
}

// Checks the full refusal messages, then that no login was even attempted. The transfer that
// succeeds comes last, because it writes the very log line whose absence is asserted before it.
TEST_F(SftpTest, UnknownOrChangedHostKeyIsRefusedBeforeCredentials) {
    // Known hosts entries write a host on a port other than 22 in this bracketed form, and the
    // messages name it the same way.
    const std::string host = "[127.0.0.1]:" + std::to_string(server_.port());
    const std::string fingerprint = server_.host_key_fingerprint();
    ASSERT_TRUE(starts_with(fingerprint, "SHA256:")) << fingerprint;
    // This file is not created. It is listed first in the options, and the message for an unknown
    // host names it as the place to add the key.
    const auto agent_file = dir_ / "agent_known_hosts";
    struct Case {
        const char* what;
        std::string user_file;
        std::string expected;
    };
    // The expected texts are compared whole. The ":1" in the second is the line of the wrong
    // entry, the only line in that file.
    const Case cases[] = {
        {"unknown", "# nothing here\n",
         "Transfer failed: Host key verification failed: " + host +
             " is not a known host; the server offered "
             "ssh-ed25519 key " +
             fingerprint + ". If that is the server's key, add it to " + agent_file.string()},
        {"changed", server_.wrong_known_hosts_line() + "\n",
         "Transfer failed: Host key verification failed: the host key of " + host +
             " has changed; the server offered ssh-ed25519 key " + fingerprint +
             ", which does not match the entry in " + known_hosts_.string() +
             ":1. If the new key is expected, replace "
             "that entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(known_hosts_, c.user_file);
        // Two files are given in order, the absent one first: its absence must not stop the second
        // from being searched.
        SftpHandler h(password_config(),
                      SshOptions{{std::chrono::seconds(2), std::chrono::seconds(2)}, {agent_file, known_hosts_}});
        auto r = h.transfer(local("h", "x"), remote("h"), nullptr, nullptr, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.expected);
    }
    EXPECT_FALSE(std::filesystem::exists(server_.data_dir() / "h"));
    // The phrase covers accepted and failed attempts alike, so its absence shows that the password
    // was not tried with a server whose key was refused.
    EXPECT_EQ(server_.log_text().find("password for"), std::string::npos) << server_.log_text();

    // Lines that do not read as entries do not hide the entries after them.
    test::write_file(known_hosts_,
                     "not a known_hosts line\n@revoked * ssh-ed25519 AAAA\n" + server_.known_hosts_line() + "\n");
    auto r = handler().transfer(local("h", "x"), remote("h"), nullptr, nullptr, {});
    EXPECT_TRUE(r) << r.error().display();
}

// Provokes a failure at one step after another and checks that the message names that step and the
// path or address concerned.
TEST_F(SftpTest, FailuresNameTheStep) {
    // The parent folder is missing, which the server answers with SFTP status 2, no such file.
    const std::string missing_dir = remote("no-such-folder/f");
    auto r = handler().transfer(local("f", "data"), missing_dir, nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().display(),
                            "Transfer failed: Failed to create remote file '" + missing_dir + "': [SFTP(2)] "))
        << r.error().display();

    const std::string absent = remote("absent");
    r = handler().transfer(absent, (dir_ / "out").string(), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        starts_with(r.error().display(), "Transfer failed: Failed to open remote file '" + absent + "': [SFTP("))
        << r.error().display();
    // A failed open on the remote side must not leave an empty local file that looks like a
    // finished download.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    auto size = handler().get_source_size(absent, "", {});
    ASSERT_FALSE(size);
    EXPECT_TRUE(starts_with(size.error().display(), "Transfer failed: Failed to stat remote file: [SFTP("))
        << size.error().display();

    put_remote("present", "abc");
    // Here the remote file exists and the local folder does not, so the error can only come from
    // the local side.
    const auto nowhere = dir_ / "missing-folder" / "out";
    r = handler().transfer(remote("present"), nowhere.string(), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Transfer failed: Failed to create local file '" + nowhere.string() + "': No such file or directory");

    // A folder as the source fails with the system's own text, under a different prefix from the
    // transfer errors around it.
    r = handler().transfer(dir_.path().string(), remote("dir"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: Is a directory");

    SftpConfig closed = password_config();
    // Replaces the port with one that nothing is expected to listen on, so the connection is
    // refused at once and does not have to time out.
    closed.port = test::free_port();
    r = handler(closed).transfer(local("f", "data"), remote("f"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transfer failed: Failed to connect to 127.0.0.1:" + std::to_string(closed.port) +
                                       ": Connection refused");
}

// Freezes the server at two moments and expects the transfer to end through its own time limits,
// with an error that names the step and the timeout.
TEST_F(SftpTest, StalledServerTimesOut) {
    // Sixteen MiB against the 8,192 bytes of the first progress call: almost all of the file is
    // still to be acknowledged when the server freezes.
    const std::string src = local("big", random_bytes(16 * 1024 * 1024));
    struct Case {
        const char* when;
        bool stop_before_connect;
        const char* lead_in;
    };
    for (const Case& c : {Case{"before the banner", true, "Transfer failed: SSH handshake failed: "},
                          Case{"mid-upload", false, "Transfer failed: Failed to write data: "}}) {
        SCOPED_TRACE(c.when);
        // The kernel still completes TCP connections for a stopped listener, so connecting
        // succeeds and the wait begins in the handshake. That is why the expected text names the
        // handshake.
        if (c.stop_before_connect) server_.process().signal_tree(SIGSTOP);
        // Starts as true when the server is already frozen, so the callback would not send the
        // signal a second time.
        bool stopped = c.stop_before_connect;
        auto callback = [&](std::uint64_t, std::uint64_t) {
            // The whole tree is stopped because the data is served by child processes of the
            // listener; stopping the listener alone would not stall the upload.
            if (!stopped) server_.process().signal_tree(SIGSTOP);
            stopped = true;
        };
        const auto start = std::chrono::steady_clock::now();
        auto r = handler().transfer(src, remote("big"), callback, nullptr, {});
        const auto took = std::chrono::steady_clock::now() - start;
        // Must come before the ASSERT: leaving the test there would keep the server frozen for the
        // rest of the fixture's life.
        server_.process().signal_tree(SIGCONT);
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().display(), c.lead_in)) << r.error().display();
        EXPECT_NE(to_lower_ascii(r.error().display()).find("timed out"), std::string::npos) << r.error().display();
        // Leaves room for several waits of two seconds, but not for one that has no limit.
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

// A second thread breaks the download midway while this one runs it. In each case the old
// destination must survive, because new data goes to a part file that replaces it only on success.
TEST_F(SftpTest, InterruptedDownloadLeavesTheDestinationAlone) {
    const std::string content = random_bytes(16 * 1024 * 1024);
    const auto dest = dir_ / "dest";
    enum class Interrupt { Stop, ShrinkRemote, KillServer };
    struct Case {
        const char* what;
        Interrupt how;
        std::string expected_prefix;
    };
    // The server is killed last: nothing runs after it.
    for (const Case& c :
         {Case{"stop requested", Interrupt::Stop, "Transfer failed: Transfer cancelled"},
          Case{"remote file shrinks", Interrupt::ShrinkRemote, "Transfer failed: Download incomplete: received "},
          Case{"server killed", Interrupt::KillServer, "Transfer failed: Failed to read remote data: "}}) {
        SCOPED_TRACE(c.what);
        put_remote("big", content);
        test::write_file(dest, "previous content");
        // At 4,000,000 bytes a second the 16 MiB take about four seconds, so an interruption 300
        // ms after the part file appears falls well inside the transfer.
        Throttle throttle(4'000'000);
        std::stop_source stop;
        std::jthread interrupter([&] {
            // Interrupt once data is flowing (the part file exists), however slow the login was.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The deadline keeps the thread from waiting for ever if the transfer fails before it
            // creates a part file.
            while (!has_part_file(dir_.path()) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            switch (c.how) {
                case Interrupt::Stop: stop.request_stop(); break;
                // The file now ends far below the size the download set out with, so the server
                // reports its end early. How much had arrived by then varies, which is why the
                // expected text stops before the number.
                case Interrupt::ShrinkRemote: std::filesystem::resize_file(server_.data_dir() / "big", 1024); break;
                case Interrupt::KillServer: server_.process().signal_tree(SIGKILL); break;
            }
        });
        auto r = handler().transfer(remote("big"), dest.string(), nullptr, &throttle, stop.get_token());
        // Joined before the checks, so a late signal or resize cannot fall into them or into the
        // next case.
        interrupter.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().display(), c.expected_prefix)) << r.error().display();
        EXPECT_EQ(test::read_file(dest), "previous content");
        EXPECT_FALSE(has_part_file(dir_.path()));
    }
}

// Each case makes one kind of destination, downloads to it and inspects the result. Ordinary files
// can be replaced through a part file; devices, pipes and files with a second link have to be
// written where they are.
TEST_F(SftpTest, DownloadWritesEveryKindOfDestination) {
    // Split into four ranges over four connections where the destination allows it.
    const std::string content = random_bytes(1024 * 1024 + 5);
    put_remote("src", content);
    // A new local file takes its mode from the remote one, so the source is opened up enough for
    // the first case to expect 0644.
    ASSERT_EQ(::chmod((server_.data_dir() / "src").c_str(), 0644), 0);
    // The umask belongs to the whole process. It is pinned here because the expected mode depends
    // on it.
    const test::ScopedUmask umask(022);
    const auto out = dir_ / "out";
    std::filesystem::create_directory(out);
    struct Case {
        const char* what;
        std::string name;
        // Makes the destination; an empty text, or why the case cannot run here.
        std::function<std::string(const std::filesystem::path& dest)> prepare;
        std::function<void(const std::filesystem::path& dest)> check;
    };
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st;
    };
    // Filled when the pipe case prepares its destination and read when that case is checked, so it
    // has to live outside both lambdas.
    std::unique_ptr<test::PipeReader> reader;
    const std::vector<Case> cases = {
        {"new file gets 0666 less the umask", "dest", [](const std::filesystem::path&) { return std::string(); },
         [&](const std::filesystem::path& dest) {
             EXPECT_TRUE(test::read_file(dest) == content);
             EXPECT_EQ(mode_of(dest).st_mode & 07777, 0644u);
         }},
        {"link to a file has its target replaced", "dest",
         [&](const std::filesystem::path& dest) {
             test::write_file(out / "target", "old");
             // The relative target is resolved from the link's own folder, so it means out /
             // "target" whatever the working directory is.
             std::filesystem::create_symlink("target", dest);
             return std::string();
         },
         [&](const std::filesystem::path& dest) {
             // Renaming a part file over the link itself would turn it into a regular file and
             // leave the target old.
             EXPECT_TRUE(std::filesystem::is_symlink(dest));
             EXPECT_TRUE(test::read_file(out / "target") == content);
         }},
        {"dangling link has its target created", "dest",
         [&](const std::filesystem::path& dest) {
             // Nothing of that name exists yet, so the download has to work out where the link
             // points and create the file there.
             std::filesystem::create_symlink("created", dest);
             return std::string();
         },
         [&](const std::filesystem::path& dest) {
             EXPECT_TRUE(std::filesystem::is_symlink(dest));
             EXPECT_TRUE(test::read_file(out / "created") == content);
         }},
        {"file with another hard link is written in place", "dest",
         [&](const std::filesystem::path& dest) {
             // The new content is read back through the second name. Replacing the destination by
             // a rename would leave that name with the 100000 old bytes.
             test::write_file(dest, std::string(100000, 'o'));
             std::filesystem::create_hard_link(dest, out / "other-link");
             return std::string();
         },
         [&](const std::filesystem::path&) { EXPECT_TRUE(test::read_file(out / "other-link") == content); }},
        {"device is written in place", "dest",
         [](const std::filesystem::path& dest) { return test::make_char_device(dest, 3); },
         [&](const std::filesystem::path& dest) { EXPECT_TRUE(std::filesystem::is_character_file(dest)); }},
        // The reader starts late: the first connection waits on a full pipe while others could take ranges.
        {"pipe with a reader gets the data in order", "dest",
         [&](const std::filesystem::path& dest) {
             if (::mkfifo(dest.c_str(), 0600) != 0) return std::string("mkfifo");
             reader =
                 std::make_unique<test::PipeReader>(dest, std::chrono::milliseconds(1500), std::chrono::seconds(30));
             return std::string();
         },
         [&](const std::filesystem::path& dest) {
             EXPECT_TRUE(std::filesystem::is_fifo(dest));
             EXPECT_TRUE(reader->take() == content);
         }},
        {"file of another user keeps owner, group and mode", "dest",
         [&](const std::filesystem::path& dest) {
             test::write_file(dest, "old");
             // Giving a file away needs the rights to do so; without them the case is skipped.
             // User and group differ, so swapping them would be noticed.
             if (::chown(dest.c_str(), 4321, 4322) != 0 || ::chmod(dest.c_str(), 0604) != 0)
                 return std::string("chown");
             return std::string();
         },
         [&](const std::filesystem::path& dest) {
             const auto st = mode_of(dest);
             EXPECT_EQ(st.st_uid, 4321u);
             EXPECT_EQ(st.st_gid, 4322u);
             EXPECT_EQ(st.st_mode & 07777, 0604u);
             EXPECT_TRUE(test::read_file(dest) == content);
         }},
        {"name of 255 bytes", std::string(255, 'n'), [](const std::filesystem::path&) { return std::string(); },
         [&](const std::filesystem::path& dest) { EXPECT_TRUE(test::read_file(dest) == content); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's name has 255 bytes, the usual limit for one name on Linux. A part file
        // named by adding to it could not be created.
        const auto dest = out / c.name;
        if (const std::string why = c.prepare(dest); !why.empty()) {
            std::cout << "skipped: " << c.what << ": " << why << "\n";
            continue;
        }
        // A minimum size of 1 with four sessions asks for a split in each case, including those
        // whose destination cannot be written out of order.
        auto r = split_handler(1, 4).transfer(remote("src"), dest.string(), nullptr, nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        c.check(dest);
        EXPECT_FALSE(has_part_file(out));
        // Most cases use the name "dest", so the folder is emptied for the next one.
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
    }
}

TEST_F(SftpTest, DownloadRefusesAFolderBeforeConnectingAndAPipeNobodyReads) {
    put_remote("src", "content");
    const auto folder = dir_ / "folder";
    std::filesystem::create_directory(folder);
    // Taken before the transfer, so the comparison below shows that the folder was refused without
    // a login.
    const std::size_t before = logins();
    auto r = handler().transfer(remote("src"), folder.string(), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Transfer failed: Failed to create local file '" + folder.string() + "': Is a directory");
    EXPECT_EQ(logins(), before);
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    const auto pipe = dir_ / "pipe";
    // Opening a FIFO for writing normally waits until a reader opens it. The download has to
    // report the missing reader instead of hanging.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    test::PipeWatchdog watchdog(pipe, std::chrono::seconds(20));
    r = handler().transfer(remote("src"), pipe.string(), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transfer failed: Failed to create local file '" + pipe.string() +
                                       "': No process is reading from the pipe");
    EXPECT_FALSE(has_part_file(dir_.path()));
}

// Repeats one split download for sizes at and around the piece and range limits, then shows the
// two conditions under which no split takes place.
TEST_F(SftpTest, SplitDownloadIsByteExactAroundRangeBoundaries) {
    // Four connections, every file split: ranges end on 8,192-byte boundaries, so small files collapse to
    // fewer ranges and the last range takes what is left.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{8192}, std::size_t{4 * 8192 - 1}, std::size_t{4 * 8192},
          std::size_t{4 * 8192 + 1}, std::size_t{3 * 1024 * 1024 + 8193}, std::size_t{8 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        const std::string name = "s" + std::to_string(size);
        const std::string content = random_bytes(size);
        put_remote(name, content);
        const auto dest = dir_ / (name + ".back");
        test::write_file(dest, "older content");
        test::LogCapture logs("info");
        const std::size_t before = logins();
        std::vector<std::uint64_t> done;  // the ranges arrive on several threads; the calls come one at a time
        auto r = split_handler(1, 4).transfer(remote(name), dest.string(),
                                              [&](std::uint64_t d, std::uint64_t) { done.push_back(d); }, nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(dest) == content);
        ASSERT_FALSE(done.empty());
        // Counts from all ranges are merged into one total, which must not fall even though the
        // ranges finish in no fixed order.
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(done.back(), size);
        EXPECT_TRUE(logs.contains(fmt::format("SFTP pull completed: {} bytes (remote size: {})", size, size)));
        // From 32768 bytes on there is at least one full piece for each of the four ranges, so
        // four logins are certain. Below that the number of connections is left open.
        if (size >= 4 * 8192) {
            EXPECT_EQ(logins() - before, 4u);
        }
    }
    // Below the threshold, and whenever throttled, one connection does it all.
    const std::string content = random_bytes(100000);
    put_remote("one", content);
    // At 50,000,000 bytes a second the 100000 bytes are hardly slowed. The throttle is there for
    // its presence, not its rate.
    Throttle throttle(50'000'000);
    struct Case {
        std::uint64_t min_size;
        Throttle* throttle;
    };
    // 100001 is one more than the file's size. The second case would split by size, so only the
    // throttle can keep it on one connection.
    for (const Case& c : {Case{100001, nullptr}, Case{1, &throttle}}) {
        const std::size_t before = logins();
        auto r = split_handler(c.min_size, 4).transfer(remote("one"), (dir_ / "one").string(), nullptr, c.throttle, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(dir_ / "one") == content);
        EXPECT_EQ(logins() - before, 1u);
    }
    EXPECT_FALSE(has_part_file(dir_.path()));
}

// Breaks one part of a download that runs over four connections. The finished ranges must be
// thrown away with the broken one, leaving the old destination and no part file.
TEST_F(SftpTest, SplitDownloadFailsWholeWhenOneRangeFails) {
    const std::string content = random_bytes(32 * 1024 * 1024);
    const auto dest = dir_ / "dest";
    enum class Interrupt { KillFirstConnection, ShrinkRemote, Stop };
    struct Case {
        const char* what;
        Interrupt how;
        std::string expected_prefix;
    };
    for (const Case& c :
         {Case{"first connection killed", Interrupt::KillFirstConnection,
               "Transfer failed: Failed to read remote data: [Session("},
          Case{"remote file shrinks", Interrupt::ShrinkRemote, "Transfer failed: Download incomplete: received "},
          Case{"stop requested", Interrupt::Stop, "Transfer failed: Transfer cancelled"}}) {
        SCOPED_TRACE(c.what);
        put_remote("big", content);
        test::write_file(dest, "previous content");
        std::stop_source stop;
        std::jthread interrupter([&] {
            // Once data is written, freeze the server so the download cannot end before the interruption.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // A tight poll, since this download is not throttled: a throttle would put it on a
            // single connection and defeat the test.
            while (part_file_size(dir_.path()) == 0 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            server_.process().signal_tree(SIGSTOP);
            switch (c.how) {
                case Interrupt::KillFirstConnection: {
                    // The oldest connection is the one that opened the file and reads the first range.
                    const auto kids = children_of(server_.process().pid());
                    // Works on the frozen process, because SIGKILL does not wait for SIGCONT. The
                    // other connections carry on once the tree is resumed.
                    if (!kids.empty()) kill_tree(kids.front());
                    break;
                }
                case Interrupt::ShrinkRemote: std::filesystem::resize_file(server_.data_dir() / "big", 1024); break;
                case Interrupt::Stop: stop.request_stop(); break;
            }
            // Sent after the interruption is in place, so no range can read on in between.
            server_.process().signal_tree(SIGCONT);
        });
        // The 32 MiB file is far above the minimum of 1 MiB, which leaves each of the four ranges
        // megabytes to read.
        auto r =
            split_handler(1024 * 1024, 4).transfer(remote("big"), dest.string(), nullptr, nullptr, stop.get_token());
        interrupter.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().display(), c.expected_prefix)) << r.error().display();
        EXPECT_EQ(test::read_file(dest), "previous content");
        EXPECT_FALSE(has_part_file(dir_.path()));
    }
}

// Uploads over four connections onto a longer remote file, then resumes over three from an offset
// in the middle of a piece.
TEST_F(SftpTest, SplitUploadIsByteExactAndResumes) {
    for (std::size_t size :
         {std::size_t{1}, std::size_t{4 * 8192 - 1}, std::size_t{4 * 8192 + 1}, std::size_t{3 * 1024 * 1024 + 8193}}) {
        SCOPED_TRACE(size);
        const std::string name = "u" + std::to_string(size);
        const std::string content = random_bytes(size);
        put_remote(name, std::string(size + 100, 'x'));  // longer: the upload truncates it
        std::vector<std::uint64_t> done;
        const std::size_t before = logins();
        auto r = split_handler(1, 4).transfer(local(name, content), remote(name),
                                              [&](std::uint64_t d, std::uint64_t t) {
                                                  // The total is that of the whole file, also when the
                                                  // call comes from a connection that sends only one
                                                  // range.
                                                  EXPECT_EQ(t, size);
                                                  done.push_back(d);
                                              },
                                              nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(server_.data_dir() / name) == content);
        ASSERT_FALSE(done.empty());
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(done.back(), size);
        if (size >= 4 * 8192) {
            EXPECT_EQ(logins() - before, 4u);
        }
    }
    // Resuming splits what is left; the offset needs no piece alignment.
    const std::string content = random_bytes(3 * 1024 * 1024 + 77);
    const std::string src = local("resume", content);
    // 10001 is 8192 + 1809, so the first new byte falls inside a piece.
    put_remote("resume", content.substr(0, 10001));
    std::vector<std::uint64_t> done;
    auto r = split_handler(1, 3).transfer_with_resume(
        src, remote("resume"), [&](std::uint64_t d, std::uint64_t) { done.push_back(d); }, nullptr, 10001, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(test::read_file(server_.data_dir() / "resume") == content);
    ASSERT_FALSE(done.empty());
    // The first count already includes the 10001 bytes that were there before, and the last one is
    // the full size.
    EXPECT_GT(done.front(), 10001u);
    EXPECT_EQ(done.back(), content.size());
}

// The remote file holds a prefix of `content`: no holes, nothing past what was written without a gap.
::testing::AssertionResult is_prefix_of(const std::string& remote, const std::string& content) {
    // The failures give sizes only; printing megabytes of random bytes would bury the message.
    if (remote.size() > content.size()) return ::testing::AssertionFailure() << "remote longer: " << remote.size();
    if (remote != content.substr(0, remote.size())) {
        return ::testing::AssertionFailure() << "remote file of " << remote.size() << " bytes has wrong bytes";
    }
    return ::testing::AssertionSuccess();
}

// Changes the source from inside the first progress call and expects the upload to notice, on one
// connection and on four.
TEST_F(SftpTest, SourceThatChangesSizeFailsTheUpload) {
    const std::size_t size = 16 * 1024 * 1024;
    const std::string content = random_bytes(size);
    struct Case {
        const char* what;
        bool split;
        bool grow;
        std::string expected_prefix;
    };
    // Truncated cases match up to the number, which depends on how far the reading had got. Grown
    // cases add size + 1 = 16777217: four bytes are appended, but one past the expected end is
    // enough to tell.
    const std::string lead =
        fmt::format("Transfer failed: Source file changed during upload: expected {} bytes, read ", size);
    for (const Case& c : {Case{"one connection, truncated", false, false, lead},
                          Case{"one connection, grown", false, true, lead + std::to_string(size + 1)},
                          Case{"split, truncated", true, false, lead},
                          Case{"split, grown", true, true, lead + std::to_string(size + 1)}}) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because the case before has changed its length.
        const std::string src = local("changing", content);
        bool changed = false;
        auto change = [&](std::uint64_t, std::uint64_t) {
            // Only the first call changes the file; without this guard the growing cases would
            // append at each call.
            if (changed) return;
            changed = true;
            if (c.grow) {
                std::ofstream(src, std::ios::app) << "more";
            } else {
                std::filesystem::resize_file(src, 1024 * 1024);
            }
        };
        // A throttle keeps the single connection slow enough for the change to land midway.
        Throttle throttle(32'000'000);
        // The split upload gets no throttle, since throttled transfers use one connection.
        auto r = c.split ? split_handler(1, 4).transfer(src, remote("changing"), change, nullptr, {})
                         : handler().transfer(src, remote("changing"), change, &throttle, {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().display(), c.expected_prefix)) << r.error().display();
        if (c.split) {
            const std::string left = test::read_file(server_.data_dir() / "changing");
            EXPECT_TRUE(is_prefix_of(left, content));
            // A grown source still holds all of the original bytes, so the remote file may be
            // complete. Only a truncated one must leave less.
            if (!c.grow) {
                EXPECT_LT(left.size(), size);
            }
        }
    }
}

// With four ranges written side by side, a failure could leave later data behind a gap. The remote
// file has to be cut back to the part that is complete from its start, and the last progress call
// has to report that length.
TEST_F(SftpTest, FailedSplitUploadLeavesNoHoles) {
    const std::string content = random_bytes(32 * 1024 * 1024);
    const std::string src = local("big", content);
    enum class Interrupt { KillFirstConnection, Stop, KillServer };
    struct Case {
        const char* what;
        Interrupt how;
        std::string expected_prefix;
    };
    // The server is killed last: nothing runs after it.
    for (const Case& c :
         {Case{"first connection killed", Interrupt::KillFirstConnection,
               "Transfer failed: Failed to write data: [Session("},
          Case{"stop requested", Interrupt::Stop, "Transfer failed: Transfer cancelled"},
          Case{"server killed", Interrupt::KillServer, "Transfer failed: Failed to write data: [Session("}}) {
        SCOPED_TRACE(c.what);
        std::stop_source stop;
        bool interrupted = false;
        std::uint64_t last_reported = 0;
        // At the first acknowledgement, freeze the server so the upload cannot end before the interruption.
        auto callback = [&](std::uint64_t done, std::uint64_t) {
            // Recorded before the early return and without keeping a maximum: the final call may
            // report less than an earlier one, when the file is cut.
            last_reported = done;
            if (interrupted) return;
            interrupted = true;
            server_.process().signal_tree(SIGSTOP);
            switch (c.how) {
                case Interrupt::KillFirstConnection: {
                    const auto kids = children_of(server_.process().pid());
                    // The oldest child belongs to the first connection. The remaining ones stay
                    // alive, so the failed range is the only thing that breaks the upload.
                    if (!kids.empty()) kill_tree(kids.front());
                    break;
                }
                case Interrupt::Stop: stop.request_stop(); break;
                case Interrupt::KillServer: server_.process().signal_tree(SIGKILL); break;
            }
            server_.process().signal_tree(SIGCONT);
            // The listener's socket closes only when the process has ended: until then a new connection
            // could still be taken into its queue and reset, rather than refused.
            if (c.how == Interrupt::KillServer) server_.process().wait_exit(std::chrono::seconds(10));
        };
        auto r = split_handler(1024 * 1024, 4).transfer(src, remote("big"), callback, nullptr, stop.get_token());
        ASSERT_FALSE(r);
        const std::string text = r.error().display();
        EXPECT_TRUE(starts_with(text, c.expected_prefix)) << text;
        // Cutting the file needs a new connection, which a dead server refuses. The first error
        // then carries a note about the second.
        if (c.how == Interrupt::KillServer) {
            const std::string note = fmt::format(
                "; the remote file could not be cut to its complete part: Failed to connect to 127.0.0.1:{}: "
                "Connection refused",
                server_.port());
            EXPECT_NE(text.find(note), std::string::npos) << text;
            // Nothing on the server counts as confirmed: a resume must start over.
            EXPECT_EQ(last_reported, 0u);
        } else {
            const std::string left = test::read_file(server_.data_dir() / "big");
            EXPECT_TRUE(is_prefix_of(left, content));
            // The server was frozen at the first acknowledgement, so a complete remote file would
            // mean that the interruption had come too late.
            EXPECT_LT(left.size(), content.size());
            // The last count is where the remote file was cut: a resume continues exactly there.
            EXPECT_EQ(last_reported, left.size());
        }
    }
}

TEST_F(SftpTest, NewRemoteFileTakesTheSourcePermissionsWithin0644) {
    // The umask can only be read by setting it, so it is put to 0 and restored at once.
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);  // sshd inherited it and applies it on creation
    struct Case {
        mode_t source;
        mode_t expected;
    };
    for (bool split : {false, true}) {
        // Bits outside 0644 are dropped and none are added: 0755 & 0644 is 0644, while 0400 stays
        // 0400.
        for (const Case& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0755, 0644}, Case{0400, 0400}}) {
            SCOPED_TRACE(fmt::format("split {} source {:o}", split, c.source));
            // Split and mode are part of the name, so each upload creates its file. An existing
            // one would keep its old mode and prove nothing.
            const std::string name = fmt::format("m{}{:o}", split, c.source);
            const std::string src = local(name, random_bytes(100000));
            ASSERT_EQ(::chmod(src.c_str(), c.source), 0);
            auto r = (split ? split_handler(1, 4) : handler()).transfer(src, remote(name), nullptr, nullptr, {});
            ASSERT_TRUE(r) << r.error().display();
            struct stat st {};
            ASSERT_EQ(::stat((server_.data_dir() / name).c_str(), &st), 0);
            // With a umask of 027, for instance, an expected 0644 becomes 0640.
            EXPECT_EQ(st.st_mode & 07777, c.expected & ~umask_now);
        }
    }
    // A file that exists keeps its own mode.
    put_remote("kept", "old");
    ASSERT_EQ(::chmod((server_.data_dir() / "kept").c_str(), 0604), 0);
    const std::string src = local("kept", "new content");
    // Differs from the remote file's 0604, so a mode copied from the source would show.
    ASSERT_EQ(::chmod(src.c_str(), 0600), 0);
    auto r = handler().transfer(src, remote("kept"), nullptr, nullptr, {});
    ASSERT_TRUE(r) << r.error().display();
    struct stat st {};
    ASSERT_EQ(::stat((server_.data_dir() / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(test::read_file(server_.data_dir() / "kept"), "new content");
}

TEST_F(SftpTest, DownloadedNewFileTakesTheRemotePermissionsWithin0666) {
    // Fixed so that the expected modes hold under any umask the tests are started with.
    const test::ScopedUmask umask(022);
    struct Case {
        mode_t remote;
        mode_t expected;
    };
    for (bool split : {false, true}) {
        // 0755 & 0666 is 0644, from which a umask of 022 takes nothing more. The two narrower
        // modes must come through without being widened.
        for (const Case& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0755, 0644}}) {
            SCOPED_TRACE(fmt::format("split {} remote {:o}", split, c.remote));
            const std::string name = fmt::format("d{}{:o}", split, c.remote);
            put_remote(name, random_bytes(100000));
            ASSERT_EQ(::chmod((server_.data_dir() / name).c_str(), c.remote), 0);
            const auto dest = dir_ / name;
            auto r =
                (split ? split_handler(1, 4) : handler()).transfer(remote(name), dest.string(), nullptr, nullptr, {});
            ASSERT_TRUE(r) << r.error().display();
            struct stat st {};
            ASSERT_EQ(::stat(dest.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.expected);
        }
    }
    // A file that exists keeps its own mode.
    put_remote("kept", "new content");
    // The two files have different modes, 0600 and 0604, so the check below tells a kept mode from
    // a copied one.
    ASSERT_EQ(::chmod((server_.data_dir() / "kept").c_str(), 0600), 0);
    const std::string dest = local("kept", "old");
    ASSERT_EQ(::chmod(dest.c_str(), 0604), 0);
    auto r = handler().transfer(remote("kept"), dest, nullptr, nullptr, {});
    ASSERT_TRUE(r) << r.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(test::read_file(dest), "new content");
}

// Bytes a process has read (files, pipes, sockets), or nothing once it has gone.
std::optional<std::uint64_t> read_chars(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/io", pid));
    std::string key;
    std::uint64_t value = 0;
    // Each line is a name with its colon and a number, so pairs can be read one after another. A
    // file that cannot be opened ends the loop at once and gives nothing.
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// The processes below `pid` that have no children of their own.
void leaves_of(pid_t pid, std::vector<pid_t>& out) {
    const auto kids = children_of(pid);
    // The starting process is listed itself when it has no children.
    if (kids.empty()) out.push_back(pid);
    for (pid_t kid : kids) leaves_of(kid, out);
}

// Measures the rate where the server reads the file, not where the client writes it. A client that
// slowed only its own writes while the network ran ahead would go over the limit here.
TEST_F(SftpTest, ThrottledDownloadHoldsTheLimitOnTheWire) {
    constexpr std::uint64_t kLimit = 1'000'000;
    // At 1,000,000 bytes a second this takes about six seconds, so the four samples of one second
    // fit inside the transfer.
    const std::string content = random_bytes(6'000'000);
    put_remote("slow", content);
    const auto dest = dir_ / "slow";
    std::vector<std::uint64_t> per_second;
    std::jthread sampler([&] {
        // The SFTP server is the session's last process; it reads the file. Wait for data to flow.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t sftp = 0;
        std::uint64_t last = 0;
        while (sftp == 0 && std::chrono::steady_clock::now() < give_up) {
            std::vector<pid_t> leaves;
            for (pid_t kid : children_of(server_.process().pid())) leaves_of(kid, leaves);
            for (pid_t leaf : leaves) {
                // The login alone is taken to read less than 100,000 bytes, so a process above
                // that is the one delivering the file.
                if (read_chars(leaf).value_or(0) > 100'000) {
                    sftp = leaf;
                    last = *read_chars(leaf);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto start = std::chrono::steady_clock::now();
        for (int k = 1; k <= 4 && sftp != 0; ++k) {
            // Waits for fixed points counted from the start, so the delay of one sample does not
            // push back the next.
            std::this_thread::sleep_until(start + std::chrono::seconds(k));
            const auto now = read_chars(sftp);
            if (!now) break;
            per_second.push_back(*now - last);
            last = *now;
        }
    });
    Throttle throttle(kLimit);
    auto r = handler().transfer(remote("slow"), dest.string(), nullptr, &throttle, {});
    // The samples belong to the other thread until it has ended, so they are read only after the
    // join.
    sampler.join();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(test::read_file(dest) == content);
    // Three samples leave at least two to compare once the first is passed over.
    ASSERT_GE(per_second.size(), 3u);
    // The first second is left out because the transfer's start-up may still fall into it.
    for (std::size_t i = 1; i < per_second.size(); ++i) {
        // Allows 65,536 bytes above the limit for data requested ahead, 1,065,536 in all.
        EXPECT_LE(per_second[i], kLimit + 64 * 1024) << "second " << i + 1;
    }
}

// Both directions pace themselves on the clock the handler was given, not on the real one.
TEST_F(SftpTest, ThrottledTransfersWaitOnTheHandlersClock) {
    constexpr std::uint64_t kLimit = 64 * 1024;
    // 4 * 65536 + 5 = 262149 bytes: four full seconds' worth and a rest that needs a fifth window.
    const std::string content = random_bytes(4 * kLimit + 5);
    put_remote("paced-down", content);
    const std::string up = local("paced-up", content);
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // A new clock per direction, so the waits added up below belong to one transfer.
        test::FakeClock clock;
        SshOptions options{{std::chrono::seconds(2), std::chrono::seconds(2)}, {known_hosts_}};
        // Handler and throttle must share one clock; otherwise waits made on one would not move
        // the time seen by the other.
        options.clock = &clock;
        Throttle throttle(kLimit, clock);
        const auto dest = upload ? remote("paced-up") : (dir_ / "paced-down").string();
        auto r = SftpHandler(password_config(), options)
                     .transfer(upload ? up : remote("paced-down"), dest, nullptr, &throttle, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(upload ? server_.data_dir() / "paced-up" : dir_ / "paced-down") == content);
        // Five windows of a second for four limits and five bytes: the last starts four seconds after the first.
        std::chrono::nanoseconds waited{0};
        for (auto wait : clock.waits()) waited += wait;
        EXPECT_GT(waited, std::chrono::seconds(3));
        EXPECT_LE(waited, std::chrono::seconds(4));
    }
}

// Kills the server at the first progress call of an upload over one connection, with nearly all of
// the 16 MiB still to send.
TEST_F(SftpTest, ServerKilledMidUploadFails) {
    const std::string src = local("big", random_bytes(16 * 1024 * 1024));
    bool killed = false;
    auto callback = [&](std::uint64_t, std::uint64_t) {
        if (!killed) server_.process().signal_tree(SIGKILL);
        killed = true;
    };
    auto r = handler().transfer(src, remote("big"), callback, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().display(), "Transfer failed: Failed to write data: [Session("))
        << r.error().display();
    // The operating system's text behind it makes the failure transient.
    EXPECT_TRUE(is_retryable_error(r.error().display())) << r.error().display();
}

}  // namespace
}  // namespace vyn
