/*
 * Runs the Python server as a child process and learns about it only from its redirected output:
 * first the port, then its connections and commands. The constructor waits for the port line or
 * leaves a reason in error_; later queries read the whole output again, so they show what was
 * written by then.
 */
#include "support/ftp_script_server.hpp"

#include <algorithm>
#include <sstream>

#include "support/eventually.hpp"

namespace vyn::test {

FtpScriptServer::FtpScriptServer(const FtpScriptOptions& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-I", VYN_TEST_SUPPORT_DIR "/ftp_script_server.py",
                                     "--scenario", options.scenario};
    if (options.cert_file && options.key_file) {
        argv.insert(argv.end(), {"--cert", options.cert_file->string(), "--key", options.key_file->string()});
    }
    process_ = ChildProcess(argv, dir_ / "server.out");
    if (!process_.started()) {
        error_ = "python3 could not be started";
        return;
    }
    // The first line names the port it listens on.
    const bool listening = eventually(
        [&] {
            const auto lines = output_lines();
            return !lines.empty() && lines.front().rfind("PORT ", 0) == 0;
        },
        std::chrono::seconds(10));
    if (!listening) {
        error_ = "the scripted FTP server did not start: " + read_file(dir_ / "server.out");
        return;
    }
    // "PORT 40123" without its first five characters leaves "40123".
    port_ = static_cast<unsigned short>(std::stoi(output_lines().front().substr(5)));
}

std::vector<std::string> FtpScriptServer::output_lines() const {
    // Only whole lines: the server may be writing the next one.
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "server.out"));
    // getline reaches the end of the text when a last line lacks its newline, so a half-written
    // "PORT 40" is dropped and not taken for port 40.
    for (std::string line; std::getline(in, line) && !in.eof();) out.push_back(line);
    return out;
}

int FtpScriptServer::connections() const {
    const auto lines = output_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "CONNECTION"));
}

std::vector<std::string> FtpScriptServer::commands() const {
    std::vector<std::string> out;
    for (const auto& line : output_lines()) {
        if (line.rfind("COMMAND ", 0) == 0) out.push_back(line.substr(8));
    }
    return out;
}

}  // namespace vyn::test
