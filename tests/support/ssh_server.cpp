#include "support/ssh_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/ssh_account.hpp"

namespace vyn::test {
namespace {

std::string public_key_text(const std::filesystem::path& pub) {
    return public_key_line(read_file(pub));
}

}  // namespace

SshServer::SshServer(bool log_transfers) {
    auto u = ensure_test_user();
    if (!u.error.empty()) {
        error_ = u.error;
        return;
    }
    user_ = u.user;
    const auto& d = dir_.path();
    std::string out;
    ::chmod(d.c_str(), 0755);
    data_dir_ = make_home_folder(user_, d.filename().string());
    if (data_dir_.empty()) {
        error_ = "cannot make a folder in the test account's home";
        return;
    }
    if (!make_ed25519_key(d / "host_key", "", &out) || !make_ed25519_key(d / "other_host_key", "", &out) ||
        !make_ed25519_key(d / "id_plain", "", &out) || !make_ed25519_key(d / "id_pass", key_passphrase(), &out)) {
        error_ = "ssh-keygen failed: " + out;
        return;
    }
    write_file(d / "authorized_keys",
               public_key_text(d / "id_plain.pub") + "\n" + public_key_text(d / "id_pass.pub") + "\n");
    ::chmod((d / "authorized_keys").c_str(), 0644);
    std::filesystem::create_directories("/run/sshd");

    // The stand-alone server logs each closed file with its byte counts; the session runs it through the
    // account's shell, which sends that log to a file the account may write.
    const std::string subsystem =
        log_transfers ? "/usr/lib/openssh/sftp-server -e -l INFO 2>>" + transfer_log_path().string() : "internal-sftp";
    process_ = start_on_free_port(
        [&](unsigned short port) {
            std::ofstream cfg(d / "sshd_config", std::ios::trunc);
            cfg << "Port " << port << "\n"
                << "ListenAddress 127.0.0.1\n"
                << "HostKey " << (d / "host_key").string() << "\n"
                << "PidFile " << (d / "sshd.pid").string() << "\n"
                << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
                << "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                << "PubkeyAuthentication yes\nStrictModes no\nSubsystem sftp " << subsystem << "\n"
                << "AllowUsers " << user_.name << "\nMaxStartups 100\nLogLevel VERBOSE\n";
            return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()};
        },
        d / "sshd.log", port_);
    if (process_.started()) return;
    error_ = "sshd did not start: " + read_file(d / "sshd.log");
}

SshServer::~SshServer() {
    process_.kill_and_wait();
    std::error_code ec;
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
    if (!data_dir_.empty()) std::filesystem::remove(transfer_log_path(), ec);
}

std::string SshServer::known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key_text(dir_.path() / "host_key.pub");
}

std::string SshServer::host_key_fingerprint() const {
    std::string out;
    run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir_.path() / "host_key.pub").string()}, &out);
    // "256 SHA256:xxxx vyn-test (ED25519)"
    auto start = out.find("SHA256:");
    if (start == std::string::npos) return out;
    return out.substr(start, out.find(' ', start) - start);
}

std::string SshServer::wrong_known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key_text(dir_.path() / "other_host_key.pub");
}

}  // namespace vyn::test
