/*
 * Builds all that an sshd of a test's own needs, starts it and removes what it left in the
 * account's home. The constructor goes in order through account, home folder, keys,
 * authorized_keys and configuration, and the first failure is kept in error_ and ends it there.
 * The other methods derive keys, known_hosts lines and fingerprints from the key files made then,
 * so they need a server whose error() is empty.
 */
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

// The braces fill the first field of SshServerOptions, so log_transfers has to stay first there.
SshServer::SshServer(bool log_transfers) : SshServer(SshServerOptions{log_transfers}) {}

SshServer::SshServer(const SshServerOptions& options) {
    auto u = ensure_test_user();
    if (!u.error.empty()) {
        error_ = u.error;
        return;
    }
    user_ = u.user;
    // sshd reads authorized_keys under the account's own uid, so others need access to this folder
    // and to that file. The folder's name also serves for the one in the account's home.
    const auto& d = dir_.path();
    std::string out;
    ::chmod(d.c_str(), 0755);
    data_dir_ = make_home_folder(user_, d.filename().string());
    if (data_dir_.empty()) {
        error_ = "cannot make a folder in the test account's home";
        return;
    }
    // other_host_key gets no HostKey line below, which is what lets wrong_host_key() return a key
    // the server does not hold.
    if (!make_key(d / "host_key", "", &out) || !make_key(d / "other_host_key", "", &out) ||
        !make_key(d / "id_plain", "", &out) || !make_key(d / "id_pass", key_passphrase(), &out)) {
        error_ = "ssh-keygen failed: " + out;
        return;
    }
    std::string host_keys;
    for (const auto& type : options.host_key_types) {
        // The ed25519 key was made above as host_key; another type such as "rsa" gets its own
        // file, host_key_rsa.
        if (type != "ed25519" && !make_key(host_key_path(type), "", &out, type)) {
            error_ = "ssh-keygen failed: " + out;
            return;
        }
        host_keys += "HostKey " + host_key_path(type).string() + "\n";
    }
    std::string authorized = public_key_text(d / "id_plain.pub") + "\n" + public_key_text(d / "id_pass.pub") + "\n";
    if (options.rsa_client_keys) {
        for (const auto& [key, format] : {std::pair{rsa_client_key(), ""}, std::pair{rsa_pem_client_key(), "PEM"},
                                          std::pair{rsa_pkcs8_client_key(), "PKCS8"}}) {
            if (!make_key(key, "", &out, "rsa", format)) {
                error_ = "ssh-keygen failed: " + out;
                return;
            }
            authorized += public_key_text(key.string() + ".pub") + "\n";
        }
    }
    write_file(d / "authorized_keys", authorized);
    ::chmod((d / "authorized_keys").c_str(), 0644);
    // Debian's sshd refuses to start when this privilege separation folder is missing.
    std::filesystem::create_directories("/run/sshd");

    // The stand-alone server logs each closed file with its byte counts; the session runs it through the
    // account's shell, which sends that log to a file the account may write.
    const std::string subsystem = options.log_transfers
                                      ? "/usr/lib/openssh/sftp-server -e -l INFO 2>>" + transfer_log_path().string()
                                      : "internal-sftp";
    // The configuration depends on the port, so it is written in the callback, for the port passed
    // in. cfg is closed when the callback returns, so the file is complete before its command line
    // can be used. ListenAddress names no port and therefore applies to each Port line.
    process_ = start_on_free_port(
        [&](unsigned short port) {
            std::ofstream cfg(d / "sshd_config", std::ios::trunc);
            cfg << "Port " << port << "\n"
                << (options.port_22 ? "Port 22\n" : "") << "ListenAddress 127.0.0.1\n"
                << host_keys << "PidFile " << (d / "sshd.pid").string() << "\n"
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
    // The server goes first, so that it no longer writes to the files removed next.
    process_.kill_and_wait();
    std::error_code ec;
    // data_dir_ is empty when the constructor stopped early. The log's path would then be just
    // ".sftp.log" in the current folder, so nothing is removed.
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
    if (!data_dir_.empty()) std::filesystem::remove(transfer_log_path(), ec);
}

std::string SshServer::host_key(const std::string& type) const {
    return public_key_text(host_key_path(type).string() + ".pub");
}

std::string SshServer::known_hosts_line(const std::string& type) const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key(type);
}

std::string SshServer::host_key_fingerprint(const std::string& type) const {
    std::string out;
    run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key_path(type).string() + ".pub"}, &out);
    // "256 SHA256:xxxx vyn-test (ED25519)"
    auto start = out.find("SHA256:");
    // Without a fingerprint the tool's whole output is returned, so a failing comparison shows
    // what ssh-keygen said.
    if (start == std::string::npos) return out;
    return out.substr(start, out.find(' ', start) - start);
}

std::string SshServer::wrong_host_key() const {
    return public_key_text(dir_.path() / "other_host_key.pub");
}

std::string SshServer::wrong_known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + wrong_host_key();
}

// Only builds the command line; the caller runs it. The empty batch file makes sftp leave once
// connected. The user's own settings, agent and global known hosts are shut out, so that
// known_hosts alone decides, and UpdateHostKeys=no keeps sftp from adding keys to it.
std::vector<std::string> openssh_host_key_check(int port, const std::filesystem::path& client_key,
                                                const std::string& known_hosts, const std::string& user) {
    return {"sftp",
            "-b",
            "/dev/null",
            "-F",
            "/dev/null",
            "-P",
            std::to_string(port),
            "-i",
            client_key.string(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "BatchMode=yes",
            "-o",
            "UpdateHostKeys=no",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + known_hosts,
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            user + "@127.0.0.1"};
}

}  // namespace vyn::test
