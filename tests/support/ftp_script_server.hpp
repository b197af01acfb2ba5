// A stand-in FTP server on 127.0.0.1 that misbehaves as a test scripts it (ftp_script_server.py beside
// this file, run by Debian's python3): plain FTP, or explicit FTPS with a certificate from a TestCa.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vyn::test {

struct FtpScriptOptions {
    // What the server does wrong: "refuse-store" (550 to STOR/APPE and a reset data connection),
    // "reset-control" (the control connection reset once upload bytes arrive), "stall-greeted" (the
    // greeting, then no answer to any command), "refuse-stored" (452 once all upload bytes have arrived).
    std::string scenario;
    // Both set: explicit FTPS with this certificate and key.
    std::optional<std::filesystem::path> cert_file;
    std::optional<std::filesystem::path> key_file;
};

class FtpScriptServer {
public:
    explicit FtpScriptServer(const FtpScriptOptions& options);

    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    // Control connections accepted so far.
    int connections() const;
    // Command lines received so far, in order ("STOR /x"; the password masked).
    std::vector<std::string> commands() const;

private:
    std::vector<std::string> output_lines() const;

    TempDir dir_;
    std::string error_;
    unsigned short port_ = 0;
    ChildProcess process_;
};

}  // namespace vyn::test
