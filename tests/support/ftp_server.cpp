/*
 * Makes throw-away certificates with openssl and runs vsftpd with a generated configuration in a
 * temporary folder. For FTPS a test first builds a TestCa, issues a certificate and passes its
 * files in the options; plain FTP needs none of this. What the server received and sent is read
 * back from its protocol log, and failures to start are left in error() for the test to check.
 */
#include "support/ftp_server.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vyn::test {

TestCa::TestCa() {
    const auto& d = dir_.path();
    std::string out;
    // -nodes leaves the key without a passphrase, so that issue() can sign with it unattended.
    if (run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "ca.key").string(),
                     "-out", (d / "ca.crt").string(), "-days", "2", "-subj", "/CN=Vyn Test CA"},
                    &out) != 0) {
        error_ = "openssl could not make the test CA: " + out;
    }
}

bool TestCa::issue(const std::string& name, const std::string& san) {
    const auto& d = dir_.path();
    std::string out;
    // The names go in through this extension file at signing: openssl x509 -req does not by
    // default copy extensions from a request.
    write_file(d / (name + ".ext"), "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    // The signing step reads the .csr written by the first command, so it runs only when that one
    // succeeded. -CAcreateserial makes the CA's serial file if there is none yet.
    if (run_program({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key_file(name).string(), "-out",
                     (d / (name + ".csr")).string(), "-subj", "/CN=" + name},
                    &out) != 0 ||
        run_program({"openssl", "x509", "-req", "-in", (d / (name + ".csr")).string(), "-CA", ca_file().string(),
                     "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
                     (d / (name + ".ext")).string(), "-out", cert_file(name).string()},
                    &out) != 0) {
        error_ = "openssl could not issue a server certificate: " + out;
        return false;
    }
    return true;
}

FtpServer::FtpServer(const FtpServerOptions& options) {
    auto u = ensure_test_user();
    if (!u.error.empty()) {
        error_ = u.error;
        return;
    }
    user_ = u.user;
    // vsftpd serves a local login under that account's own rights, so the test account must be
    // able to pass through this folder and write in data.
    const auto& d = dir_.path();
    ::chmod(d.c_str(), 0755);
    std::filesystem::create_directories(d / "data");
    ::chmod((d / "data").c_str(), 0777);
    // Serves as secure_chroot_dir, which vsftpd wants to be an empty folder that the FTP user
    // cannot write to.
    std::filesystem::create_directories(d / "empty");

    process_ = start_on_free_port(
        [&](unsigned short port) {
            // Truncated on each call, so the file names just the port given now. The stream closes
            // when the lambda returns, so the configuration is complete before the returned
            // command line can be run.
            std::ofstream cfg(d / "vsftpd.conf", std::ios::trunc);
            // background=NO keeps vsftpd in the foreground, so process_ stays the listener itself
            // and not a parent that exits at once.
            cfg << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
                << "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                << "pasv_enable=YES\npasv_address=127.0.0.1\nconnect_from_port_20=NO\n"
                << "secure_chroot_dir=" << (d / "empty").string() << "\n"
                << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\npam_service_name=vsftpd\n"
                << "max_clients=0\nmax_per_ip=0\n"
                << "vsftpd_log_file=" << (d / "vsftpd.log").string() << "\n"
                << "log_ftp_protocol=YES\nxferlog_enable=YES\nxferlog_std_format=NO\n";
            // With the two force options a client that stays on plain FTP can neither log in nor
            // transfer data.
            if (options.tls) {
                cfg << "ssl_enable=YES\nallow_anon_ssl=NO\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
                    << "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n"
                    << "rsa_cert_file=" << options.cert_file.string() << "\n"
                    << "rsa_private_key_file=" << options.key_file.string() << "\n";
            } else {
                cfg << "ssl_enable=NO\n";
            }
            // With a size limit these two entries become "$0" and "$1" of the shell command, which
            // spares any quoting of the path. The shell's exec and prlimit each replace
            // themselves, so the server keeps the pid that was started.
            std::vector<std::string> argv{"/usr/sbin/vsftpd", (d / "vsftpd.conf").string()};
            if (options.file_size_limit == 0) return argv;
            // With SIGXFSZ ignored a write past the limit fails with EFBIG instead of killing the session.
            return std::vector<std::string>{
                "sh", "-c",
                "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(options.file_size_limit) + " -- \"$0\" \"$1\"",
                argv[0], argv[1]};
        },
        d / "vsftpd.out", port_);
    if (process_.started()) return;
    error_ = "vsftpd did not start: " + read_file(d / "vsftpd.out");
}

std::vector<std::string> FtpServer::commands() const {
    return logged("command");
}

std::vector<std::string> FtpServer::replies() const {
    return logged("response");
}

std::vector<std::string> FtpServer::logged(const std::string& kind) const {
    // log_ftp_protocol lines look like: "... [pid 12] [user] FTP command: Client "127.0.0.1", "STOR /x"", and
    // the same with "FTP response:" for the server's replies.
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "vsftpd.log"));
    std::string line;
    const std::string marker = "FTP " + kind + ": Client \"127.0.0.1\", \"";
    while (std::getline(in, line)) {
        auto pos = line.find(marker);
        if (pos == std::string::npos) continue;
        std::string text = line.substr(pos + marker.size());
        // Only the closing quote of the log line goes; quotes within a reply, as in 257 "/", stay.
        if (!text.empty() && text.back() == '"') text.pop_back();
        out.push_back(text);
    }
    return out;
}

}  // namespace vyn::test
