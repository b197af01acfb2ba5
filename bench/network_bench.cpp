// Times one FTP, FTPS or SFTP transfer through the agent's handlers; bench/network.sh runs it beside
// the reference tools against the same local servers.
//
//   vyn_bench_network sftp-up|sftp-down HOST PORT USER KEY KNOWN_HOSTS SOURCE DEST [LIMIT]
//   vyn_bench_network ftp-up|ftps-up    HOST PORT USER PASSWORD CA_FILE SOURCE DEST
// LIMIT: a bandwidth limit in bytes per second (SFTP only).
#include <curl/curl.h>
#include <libssh2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/protocols/ftp.hpp"
#include "core/protocols/sftp.hpp"
#include "core/throttle.hpp"

int main(int argc, char** argv) {
    if (argc != 9 && argc != 10) {
        std::fprintf(stderr, "usage: %s MODE HOST PORT USER SECRET TRUST SOURCE DEST [LIMIT]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string host = argv[2];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const std::string user = argv[4], secret = argv[5], trust = argv[6], source = argv[7], dest = argv[8];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    libssh2_init(0);

    std::unique_ptr<vyn::ProtocolHandler> handler;
    if (mode == "sftp-up" || mode == "sftp-down") {
        vyn::SshOptions options;
        options.known_hosts_files = {trust};
        handler = std::make_unique<vyn::SftpHandler>(vyn::SftpConfig{host, port, user, std::nullopt, secret}, options);
    } else if (mode == "ftp-up" || mode == "ftps-up") {
        vyn::FtpOptions options;
        if (mode == "ftps-up") options.trusted_ca_file = trust;
        handler =
            std::make_unique<vyn::FtpHandler>(vyn::FtpConfig{host, port, user, secret, mode == "ftps-up"}, options);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::optional<vyn::Throttle> throttle;
    if (argc == 10) throttle.emplace(std::strtoull(argv[9], nullptr, 10));
    const auto start = std::chrono::steady_clock::now();
    auto r = handler->transfer(source, dest, nullptr, throttle ? &*throttle : nullptr, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
