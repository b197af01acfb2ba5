// Executor runs against real peers on loopback: an SFTP upload job and an FTP job to a closed port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/time.hpp"
#include "jobs/executor.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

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

ScheduledJob remote_job(const std::string& protocol, int port, const std::string& source,
                        const std::string& destination) {
    ScheduledJob job;
    job.id = "remote-job";
    job.name = "remote";
    job.schedule = "0 * * * * *";
    job.source = source;
    job.destination = destination;
    job.protocol = protocol;
    job.created_at = now_rfc3339();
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
    job.max_retries = 2;
    std::vector<int64_t> waits;
    ExecutorSeams seams;
    seams.sleep = [&](std::chrono::milliseconds wait, std::stop_token) {
        waits.push_back(wait.count());
        return true;
    };
    TransferQueue queue;
    auto result = execute_job(job, std::nullopt, queue, seams);
    ASSERT_FALSE(result.ok());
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
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home / "vyn-agent");
    test::write_file(home / "vyn-agent/known_hosts", server.known_hosts_line() + "\n");

    std::string payload(20000, 'x');
    test::write_file(home / "upload.bin", payload);
    ScheduledJob job = remote_job("sftp", server.port(), (home / "upload.bin").string(),
                                  server.remote_path("upload.bin"));
    job.username = server.user().name;
    job.password = server.user().password;
    TransferQueue queue;
    auto result = execute_job(job, std::nullopt, queue);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(test::read_file(server.data_dir() / "upload.bin"), payload);
    EXPECT_EQ(queue.status_counts().completed, 1u);
}

}  // namespace
}  // namespace vyn
