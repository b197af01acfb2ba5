// SftpHandle and RemoteFile against OpenSSH's sshd on 127.0.0.1: how ending a remote file leaves the
// connection it was opened on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/protocols/sftp_file.hpp"
#include "support/ssh_server.hpp"

namespace vyn {
namespace {

// Serves as both time limits of a connection, and half of it bounds the teardown of the
// stalled-server test: an end that waited out such a limit would take about two seconds and miss
// the bound of one.
constexpr std::chrono::seconds kLimit{2};

class SftpFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.error().empty()) GTEST_SKIP() << server_.error();
        test::write_file(dir_ / "known_hosts", server_.known_hosts_line() + "\n");
        // Four bytes, the count that the last read of the first test expects.
        test::write_file(server_.data_dir() / "f", "data");
        // The test process creates the file, so it is handed to the account that logs in.
        ASSERT_EQ(::chown((server_.data_dir() / "f").c_str(), server_.user().uid, server_.user().gid), 0);
    }
    std::unique_ptr<SshConnection> connect() {
        const SftpConfig config{"127.0.0.1", server_.port(), server_.user().name, server_.user().password,
                                std::nullopt};
        auto conn = connect_ssh_session(config, SshOptions{{kLimit, kLimit}, {dir_ / "known_hosts"}}, {});
        if (!conn) {
            ADD_FAILURE() << conn.error().display();
            return nullptr;
        }
        return std::move(conn).value();
    }
    Result<SftpHandle, ProtocolError> open(SshConnection& conn) {
        return SftpHandle::open(conn, server_.remote_path("f"), LIBSSH2_FXF_READ, 0);
    }

    test::SshServer server_;
    test::TempDir dir_;
};

TEST_F(SftpFileTest, EndingAFileLeavesItsConnectionWorking) {
    enum class End { Closed, Dropped, MovedAway, Replaced };
    for (End how : {End::Closed, End::Dropped, End::MovedAway, End::Replaced}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto conn = connect();
        ASSERT_TRUE(conn);
        {
            // The inner block makes the handle's destructor run here, while the connection is
            // still open and before the next open on it.
            auto file = open(*conn);
            ASSERT_TRUE(file) << file.error().display();
            switch (how) {
                case End::Closed: EXPECT_TRUE(file->close()); break;
                case End::Dropped: break;
                case End::MovedAway: {
                    // Two destructors run in this case, that of `taken` and that of the emptied
                    // `file`, for one remote handle.
                    SftpHandle taken = std::move(*file);
                    break;
                }
                case End::Replaced: {
                    // A second handle is opened on the same connection, so the assignment has to
                    // end the first one while the other stays usable.
                    auto other = open(*conn);
                    ASSERT_TRUE(other) << other.error().display();
                    *file = std::move(*other);
                    break;
                }
            }
        }
        auto again = open(*conn);
        ASSERT_TRUE(again) << again.error().display();
        unsigned char buf[16];
        // The buffer is larger than the file, so 4 means the whole content arrived and the session
        // still matches replies to requests.
        EXPECT_EQ(again->read(buf, sizeof buf), 4);
        EXPECT_TRUE(again->close());
        conn->finish();
    }
}

// After a failure the server may be stalled: ending the pair must not wait for it to answer the close.
TEST_F(SftpFileTest, UnfinishedRemoteFileEndsAtOnceOnAStalledServer) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto file = open(*conn);
    ASSERT_TRUE(file) << file.error().display();
    // Held in an optional so that reset() runs the destructor exactly between the two clock
    // readings.
    std::optional<RemoteFile> remote(std::in_place, std::move(conn), std::move(file).value());
    server_.process().signal_tree(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    remote.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // Resumed before the check, so the fixture is torn down with a running server.
    server_.process().signal_tree(SIGCONT);
    EXPECT_LT(took, kLimit / 2);
}

}  // namespace
}  // namespace vyn
