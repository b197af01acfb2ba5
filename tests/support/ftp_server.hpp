// vsftpd on 127.0.0.1 for tests: plain FTP, or explicit FTPS with a certificate from a test CA.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_user.hpp"

namespace vyn::test {

// A throw-away certificate authority and server certificates made with the openssl tool.
class TestCa {
public:
    TestCa();
    const std::string& error() const { return error_; }
    std::filesystem::path ca_file() const { return dir_.path() / "ca.crt"; }
    // Issues a server certificate for the given subject alternative names ("DNS:localhost,IP:127.0.0.1").
    // Returns false (and sets error()) on failure. Files: <name>.crt and <name>.key in the CA's folder.
    bool issue(const std::string& name, const std::string& san);
    std::filesystem::path cert_file(const std::string& name) const { return dir_.path() / (name + ".crt"); }
    std::filesystem::path key_file(const std::string& name) const { return dir_.path() / (name + ".key"); }

private:
    TempDir dir_;
    std::string error_;
};

struct FtpServerOptions {
    bool tls = false;
    // Certificate and key used when tls is set.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    // Above zero: the server's writes fail past this many bytes of a file, so an upload is refused part-way
    // with 451, as on a full disk.
    std::uint64_t file_size_limit = 0;
};

class FtpServer {
public:
    explicit FtpServer(const FtpServerOptions& options = {});

    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    const TestUser& user() const { return user_; }
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }

    // FTP commands the server received, in order, as their verbs and arguments ("STOR /x", "APPE /x").
    std::vector<std::string> commands() const;
    // Replies the server sent, in order ("451 Failure writing to local file.").
    std::vector<std::string> replies() const;

    ChildProcess& process() { return process_; }

private:
    // The quoted part of the log lines of one kind ("command" or "response").
    std::vector<std::string> logged(const std::string& kind) const;

    TempDir dir_;
    TestUser user_;
    std::string error_;
    unsigned short port_ = 0;
    ChildProcess process_;
};

}  // namespace vyn::test
