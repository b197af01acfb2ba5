// What every protocol handler must do, whatever it speaks: the same cases run against the local copy, FTP and
// FTPS (vsftpd) and SFTP (sshd), each on 127.0.0.1. A new handler gets a peer here and passes them all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/protocols/ftp.hpp"
#include "core/protocols/local.hpp"
#include "core/protocols/protocol.hpp"
#include "core/protocols/sftp.hpp"
#include "support/ftp_server.hpp"
#include "support/random_bytes.hpp"
#include "support/special_files.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::chrono::seconds kLimit{5};

// A peer gives a handler of its kind, the destination path the handler is handed for a file name, and where
// those bytes land on this machine. error() is empty once the peer runs.

class LocalPeer {
public:
    using Handler = LocalHandler;
    const std::string& error() const { return error_; }
    std::unique_ptr<ProtocolHandler> handler() const { return std::make_unique<LocalHandler>(); }
    std::string destination(const std::string& name) const { return (dir_ / "out" / name).string(); }
    fs::path stored(const std::string& name) const { return dir_ / "out" / name; }
    void put(const std::string& name, const std::string& content) const {
        fs::create_directories(stored(name).parent_path());
        test::write_file(stored(name), content);
    }

private:
    TempDir dir_;
    std::string error_;
};

template <bool Tls>
class FtpPeer {
public:
    using Handler = FtpHandler;
    FtpPeer() {
        if (!Tls) {
            server_ = std::make_unique<test::FtpServer>();
        } else if (ca_.error().empty() && ca_.issue("server", "DNS:localhost,IP:127.0.0.1")) {
            server_ = std::make_unique<test::FtpServer>(
                test::FtpServerOptions{true, ca_.cert_file("server"), ca_.key_file("server")});
        }
        error_ = !server_ ? "no test CA: " + ca_.error() : server_->error();
    }
    const std::string& error() const { return error_; }
    std::unique_ptr<ProtocolHandler> handler() const {
        FtpConfig config{"127.0.0.1", server_->port(), server_->user().name, server_->user().password, Tls};
        FtpOptions options{{kLimit, kLimit}, Tls ? std::optional<fs::path>(ca_.ca_file()) : std::nullopt};
        return std::make_unique<FtpHandler>(std::move(config), std::move(options));
    }
    std::string destination(const std::string& name) const { return stored(name).string(); }
    fs::path stored(const std::string& name) const { return server_->data_dir() / name; }
    // As the test account would have left it, so the server may append to it.
    void put(const std::string& name, const std::string& content) const {
        test::write_file(stored(name), content);
        ASSERT_EQ(::chown(stored(name).c_str(), server_->user().uid, server_->user().gid), 0);
    }

private:
    test::TestCa ca_;
    std::unique_ptr<test::FtpServer> server_;
    std::string error_;
};

class SftpPeer {
public:
    using Handler = SftpHandler;
    SftpPeer() {
        if (!server_.error().empty()) return;
        test::write_file(dir_ / "known_hosts", server_.known_hosts_line() + "\n");
    }
    const std::string& error() const { return server_.error(); }
    std::unique_ptr<ProtocolHandler> handler() const {
        SftpConfig config{"127.0.0.1", server_.port(), server_.user().name, server_.user().password, std::nullopt};
        return std::make_unique<SftpHandler>(std::move(config), SshOptions{{kLimit, kLimit}, {dir_ / "known_hosts"}});
    }
    std::string destination(const std::string& name) const { return server_.remote_path(name); }
    fs::path stored(const std::string& name) const { return server_.data_dir() / name; }
    void put(const std::string& name, const std::string& content) const {
        test::write_file(stored(name), content);
        ASSERT_EQ(::chown(stored(name).c_str(), server_.user().uid, server_.user().gid), 0);
    }

private:
    test::SshServer server_;
    TempDir dir_;
};

// Every progress report of one transfer; a handler may report from another thread.
class Reports {
public:
    ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(done, total);
        };
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls_;
};

template <typename Peer>
class HandlerContract : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_.error().empty()) GTEST_SKIP() << peer_.error();
    }
    std::string source(const std::string& name, const std::string& content) const {
        test::write_file(dir_ / name, content);
        return (dir_ / name).string();
    }

    Peer peer_;
    TempDir dir_;
};

struct PeerNames {
    template <typename Peer>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<Peer, LocalPeer>) return "Local";
        if constexpr (std::is_same_v<Peer, FtpPeer<false>>) return "Ftp";
        if constexpr (std::is_same_v<Peer, FtpPeer<true>>) return "Ftps";
        return "Sftp";
    }
};

using Peers = ::testing::Types<LocalPeer, FtpPeer<false>, FtpPeer<true>, SftpPeer>;
TYPED_TEST_SUITE(HandlerContract, Peers, PeerNames);

TYPED_TEST(HandlerContract, TransferIsByteExactAndReportsTheWholeSize) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const std::string content = test::random_bytes(size, size + 3);
        Reports reports;
        auto r = this->peer_.handler()->transfer(this->source(name, content), this->peer_.destination(name),
                                                 reports.callback(), nullptr, {});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(test::read_file(this->peer_.stored(name)) == content);
        const auto calls = reports.calls();
        if (size == 0) continue;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{size}, std::uint64_t{size}));
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
    }
}

// A handler that declares it resumes uploads continues after the bytes the server holds and leaves them as
// they are; any other handler moves the whole file again.
TYPED_TEST(HandlerContract, ResumeContinuesWhereDeclaredElseMovesTheWholeFile) {
    const std::string content = test::random_bytes(64 * 1024 + 7, 11);
    const std::uint64_t offset = 3 * 8192;
    // The head on the server differs from the source's, so a handler that rewrote it would show.
    const std::string held(offset, 'h');
    this->peer_.put("r", held);
    Reports reports;
    auto r = this->peer_.handler()->transfer_with_resume(this->source("r", content), this->peer_.destination("r"),
                                                         reports.callback(), nullptr, offset, {});
    ASSERT_TRUE(r) << r.error().display();
    const std::string stored = test::read_file(this->peer_.stored("r"));
    const auto calls = reports.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
    if (!TypeParam::Handler::kTraits.resumes_uploads) {
        EXPECT_TRUE(stored == content);
        return;
    }
    EXPECT_TRUE(stored == held + content.substr(offset));
    EXPECT_GT(calls.front().first, offset);
}

TYPED_TEST(HandlerContract, SourceSizeAndChecksumAreTheLocalFiles) {
    const std::string source = this->source("abc", "abc");
    auto handler = this->peer_.handler();
    auto size = handler->get_source_size(source, this->peer_.destination("abc"), {});
    ASSERT_TRUE(size) << size.error().display();
    EXPECT_EQ(*size, 3u);
    auto sum = handler->calculate_checksum(source);
    ASSERT_TRUE(sum) << sum.error().display();
    EXPECT_EQ(*sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = handler->calculate_checksum((this->dir_ / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ProtocolError::Kind::SourceNotFound);
}

// A stop requested once the first bytes have moved ends the transfer as cancelled, well before its end.
TYPED_TEST(HandlerContract, StopRequestMidTransferCancelsIt) {
    const std::string content = test::random_bytes(16 * 1024 * 1024, 5);
    std::stop_source stop;
    auto progress = [&stop](std::uint64_t done, std::uint64_t) {
        if (done > 0) stop.request_stop();
    };
    auto r = this->peer_.handler()->transfer(this->source("s", content), this->peer_.destination("s"), progress,
                                             nullptr, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transfer failed: Transfer cancelled");
    EXPECT_LT(test::read_file(this->peer_.stored("s")).size(), content.size());
}

// A pipe or a device as the source is refused at once, before anything reaches the destination: reading
// one would wait for a writer, or copy a null device as an empty file.
TYPED_TEST(HandlerContract, PipeOrDeviceSourceIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((this->dir_ / "pipe").c_str(), 0600), 0);
    std::vector<fs::path> sources = {this->dir_ / "pipe"};
    if (const std::string why = test::make_char_device(this->dir_ / "device", 3); why.empty()) {
        sources.push_back(this->dir_ / "device");
    } else {
        std::cout << "device source skipped: " << why << "\n";
    }
    for (const auto& src : sources) {
        SCOPED_TRACE(src);
        test::PipeWatchdog watchdog(src, std::chrono::seconds(10));
        const auto begin = std::chrono::steady_clock::now();
        auto r = this->peer_.handler()->transfer(src.string(), this->peer_.destination("special"), nullptr, nullptr, {});
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Transfer failed: Source is not a regular file: " + src.string());
        EXPECT_FALSE(fs::exists(this->peer_.stored("special")));
    }
}

}  // namespace
}  // namespace vyn
