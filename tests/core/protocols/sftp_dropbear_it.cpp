// SftpHandler against dropbear with OpenSSH's sftp-server, as Debian ships them: a 24 KiB receive window,
// smaller than one of libssh2's write requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "core/protocols/sftp.hpp"
#include "jobs/executor.hpp"
#include "support/dropbear_server.hpp"
#include "support/random_bytes.hpp"

namespace vyn {
namespace {

using test::DropbearServer;
using test::TempDir;

std::string random_bytes(std::size_t n) {
    return test::random_bytes(n, n + 11);
}

// CPU time of every thread of this process.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

class SftpDropbearTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root there is no test account; as root the server must run.
        if (::geteuid() != 0) GTEST_SKIP() << server_.error();
        ASSERT_EQ(server_.error(), "");
        known_hosts_ = dir_ / "known_hosts";
        test::write_file(known_hosts_, server_.known_hosts_line() + "\n");
    }
    // Transfers of at least `split_min_size` bytes move over four connections.
    SftpHandler handler(std::uint64_t split_min_size = 1ull << 40,
                        std::chrono::milliseconds stall_limit = std::chrono::seconds(20)) const {
        SshOptions options{{std::chrono::seconds(5), stall_limit}, {known_hosts_}};
        options.split_min_size = split_min_size;
        options.split_sessions = 4;
        SftpConfig config{"127.0.0.1", server_.port(), server_.user().name, std::nullopt,
                          server_.client_key().string()};
        return SftpHandler(std::move(config), options);
    }
    std::string local(const std::string& name, const std::string& content) const {
        test::write_file(dir_ / name, content);
        return (dir_ / name).string();
    }
    std::string remote(const std::string& name) const { return server_.remote_path(name); }
    std::string remote_content(const std::string& name) const { return test::read_file(server_.data_dir() / name); }

    DropbearServer server_;
    TempDir dir_;
    std::filesystem::path known_hosts_;
};

TEST_F(SftpDropbearTest, UploadsAndDownloadsAreByteExact) {
    struct Case {
        const char* what;
        std::size_t size;
        bool split;
    };
    for (const Case& c : {Case{"empty", 0, false}, Case{"beyond the window", 30000, false},
                          Case{"8 MiB", 8 << 20, false}, Case{"8 MiB over four connections", 8 << 20, true}}) {
        SCOPED_TRACE(c.what);
        const std::string name = std::to_string(c.size) + (c.split ? "split" : "");
        const std::string content = random_bytes(c.size);
        std::uint64_t reported = 0;
        auto r = handler(c.split ? 1 << 20 : 1ull << 40)
                     .transfer(local(name, content), remote(name),
                               [&](std::uint64_t done, std::uint64_t) { reported = done; }, nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(remote_content(name) == content);
        EXPECT_EQ(reported, c.size);

        const auto back = dir_ / (name + ".back");
        r = handler(c.split ? 1 << 20 : 1ull << 40).transfer(remote(name), back.string(), nullptr, nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(back) == content);
    }
}

TEST_F(SftpDropbearTest, UploadResumesAfterTheServerSessionIsKilled) {
    const std::string content = random_bytes(8 << 20);
    const std::string src = local("big", content);
    std::uint64_t acknowledged = 0;
    bool killed = false;
    auto callback = [&](std::uint64_t done, std::uint64_t) {
        acknowledged = done;
        if (killed || done < 1 << 20) return;
        killed = true;
        // The per-connection dropbear and the sftp-server below it; the listener stays.
        EXPECT_GT(server_.process().kill_descendants(), 0u);
    };
    auto r = handler().transfer(src, remote("big"), callback, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_retryable_error(r.error().display())) << r.error().display();
    ASSERT_TRUE(killed);
    EXPECT_LT(acknowledged, content.size());
    EXPECT_GE(remote_content("big").size(), acknowledged);

    r = handler().transfer_with_resume(src, remote("big"), nullptr, nullptr, acknowledged, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(remote_content("big") == content);
}

TEST_F(SftpDropbearTest, FullDiskIsReportedWithTheServersStatus) {
    // The server's writes fail with ENOSPC, as on a full disk.
    std::filesystem::create_symlink("/dev/full", server_.data_dir() / "full");
    auto r = handler().transfer(local("f", random_bytes(1 << 20)), remote("full"), nullptr, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("Transfer failed: Failed to write data: [SFTP(4)] ", 0), 0u)
        << r.error().display();
}

TEST_F(SftpDropbearTest, StalledServerFailsAfterTheNoProgressLimitWithoutBurningCpu) {
    const std::string src = local("big", random_bytes(8 << 20));
    const std::string expected =
        "Transfer failed: Failed to write data: the server acknowledged nothing for 2 s (timed out)";
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "four connections" : "one connection");
        bool stopped = false;
        std::chrono::microseconds cpu_at_stop{};
        std::chrono::steady_clock::time_point stopped_at;
        auto callback = [&](std::uint64_t, std::uint64_t) {
            if (stopped) return;
            stopped = true;
            server_.process().signal_tree(SIGSTOP);
            cpu_at_stop = cpu_time();
            stopped_at = std::chrono::steady_clock::now();
        };
        auto r = handler(split ? 1 << 20 : 1ull << 40, std::chrono::seconds(2))
                     .transfer(src, remote("big"), callback, nullptr, {});
        const auto waited = std::chrono::steady_clock::now() - stopped_at;
        const auto cpu = cpu_time() - cpu_at_stop;
        server_.process().signal_tree(SIGCONT);
        ASSERT_FALSE(r);
        ASSERT_TRUE(stopped);
        // A split upload that fails also reports that the remote file could not be cut, the server being stopped.
        EXPECT_EQ(r.error().display().rfind(expected, 0), 0u) << r.error().display();
        if (!split) {
            EXPECT_EQ(r.error().display(), expected);
        }
        EXPECT_TRUE(is_retryable_error(r.error().display()));
        EXPECT_GE(waited, std::chrono::milliseconds(1900));
        EXPECT_LT(waited, std::chrono::seconds(20));
        // A fraction of the time waited: a loop that spun through the stall would take all of it. The split
        // upload's wait also holds a new connection for the cut, whose set-up costs CPU of its own (far more
        // under the sanitizers' unwinder), so the budget grows with the wait rather than being fixed.
        EXPECT_LT(cpu, std::chrono::duration_cast<std::chrono::microseconds>(waited) * 15 / 100)
            << "over " << waited.count() << " ns of waiting";
        server_.process().kill_descendants();
    }
}

}  // namespace
}  // namespace vyn
