// Times one FTP, FTPS or SFTP transfer of the agent; bench/network.sh runs it beside the reference tools
// against the same local servers.
//
//   vyn_bench_network sftp-up|sftp-down HOST PORT USER KEY SOURCE DEST
//   vyn_bench_network ftp-up|ftps-up    HOST PORT USER CA_FILE SOURCE DEST   (password in VYN_BENCH_PASSWORD)
//   vyn_bench_network sftp-down-limited HOST PORT USER KEY KNOWN_HOSTS SOURCE DEST LIMIT
// The first two are a whole job run through the executor: SFTP trusts the known_hosts of the agent's folder
// (XDG_CONFIG_HOME), FTPS the CA_FILE ("-" for plain FTP). The last times the SFTP handler alone with a
// bandwidth limit in bytes per second. The password comes from the environment, not the command line,
// which other local users can read.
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
#include "job_run.hpp"

namespace {

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s sftp-up|sftp-down HOST PORT USER KEY SOURCE DEST\n"
                 "       %s ftp-up|ftps-up HOST PORT USER CA_FILE SOURCE DEST (password in VYN_BENCH_PASSWORD)\n"
                 "       %s sftp-down-limited HOST PORT USER KEY KNOWN_HOSTS SOURCE DEST LIMIT\n",
                 self, self, self);
    return 2;
}

int report(const vyn::Result<double, std::string>& seconds) {
    if (!seconds) {
        std::fprintf(stderr, "%s\n", seconds.error().c_str());
        return 1;
    }
    std::printf("%.3f\n", *seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) return usage(argv[0]);
    const std::string mode = argv[1];
    const std::string host = argv[2];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const std::string user = argv[4];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    libssh2_init(0);

    if ((mode == "sftp-up" || mode == "sftp-down") && argc == 8) {
        auto job = vyn::bench::bench_job("sftp", argv[6], argv[7]);
        job.host = host;
        job.port = port;
        job.username = user;
        job.private_key_path = argv[5];
        return report(vyn::bench::timed_job_run(job));
    }
    if ((mode == "ftp-up" || mode == "ftps-up") && argc == 8) {
        const char* password = std::getenv("VYN_BENCH_PASSWORD");
        if (!password) return usage(argv[0]);
        auto job = vyn::bench::bench_job(mode == "ftps-up" ? "ftps" : "ftp", argv[6], argv[7]);
        job.host = host;
        job.port = port;
        job.username = user;
        job.password = password;
        const std::string ca = argv[5];
        vyn::ExecutorSeams seams;
        // A job cannot name the CA to trust; the bench's throw-away one stands in for the system's roots.
        if (ca != "-") {
            seams.build_handler = [ca](const vyn::ScheduledJob& j) {
                vyn::FtpConfig config{*j.host, *j.port, *j.username, j.password, j.protocol == "ftps"};
                vyn::FtpOptions options;
                options.trusted_ca_file = ca;
                return vyn::Result<std::unique_ptr<vyn::ProtocolHandler>, std::string>(
                    vyn::Ok(std::unique_ptr<vyn::ProtocolHandler>(std::make_unique<vyn::FtpHandler>(config, options))));
            };
        }
        return report(vyn::bench::timed_job_run(job, seams));
    }
    if (mode == "sftp-down-limited" && argc == 10) {
        vyn::SshOptions options;
        options.known_hosts_files = {argv[6]};
        vyn::SftpHandler handler(vyn::SftpConfig{host, port, user, std::nullopt, argv[5]}, options);
        vyn::Throttle throttle(std::strtoull(argv[9], nullptr, 10));
        const auto start = std::chrono::steady_clock::now();
        auto r = handler.transfer(argv[7], argv[8], nullptr, &throttle, {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) return report(vyn::Err(r.error().display()));
        return report(vyn::Ok(seconds));
    }
    return usage(argv[0]);
}
