// An OpenSSH sshd on 127.0.0.1 with its own configuration, host keys (ed25519 unless told otherwise) and
// client keys, for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_user.hpp"

namespace vyn::test {

struct SshServerOptions {
    // A stand-alone SFTP server logs every file it closes, with the bytes read and written, to transfer_log().
    bool log_transfers = false;
    // The host keys sshd gets, by their make_key names ("ed25519", "ecdsa", "ecdsa384", "rsa").
    std::vector<std::string> host_key_types{"ed25519"};
    // Listen on port 22 as well as on port(): only for a server in a network namespace of the test's own.
    bool port_22 = false;
    // RSA client keys (OpenSSH format, PEM and PKCS#8) accepted for the test account besides the others.
    bool rsa_client_keys = false;
};

class SshServer {
public:
    // Starts the server; check error() (empty when it runs).
    explicit SshServer(bool log_transfers = false);
    explicit SshServer(const SshServerOptions& options);

    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    const TestUser& user() const { return user_; }

    ~SshServer();

    // A folder in the test account's home. Remote paths name it relative to that home, so they do not
    // exist on the local side (the handler downloads a source that does not exist locally).
    std::filesystem::path data_dir() const { return data_dir_; }
    // The remote (relative) path of a file in data_dir().
    std::string remote_path(const std::string& name) const { return data_dir_.filename().string() + "/" + name; }
    // Client keys accepted for the test account; the second is protected by key_passphrase().
    std::filesystem::path client_key() const { return dir_.path() / "id_plain"; }
    std::filesystem::path client_key_with_passphrase() const { return dir_.path() / "id_pass"; }
    static std::string key_passphrase() { return "key-passphrase-9"; }
    // With rsa_client_keys: the RSA keys, in OpenSSH format, in PEM and in PKCS#8.
    std::filesystem::path rsa_client_key() const { return dir_.path() / "id_rsa"; }
    std::filesystem::path rsa_pem_client_key() const { return dir_.path() / "id_rsa_pem"; }
    std::filesystem::path rsa_pkcs8_client_key() const { return dir_.path() / "id_rsa_pkcs8"; }

    // The public host key of a type the server was given: "ssh-ed25519 AAAA...".
    std::string host_key(const std::string& type = "ed25519") const;
    // "[127.0.0.1]:<port> ssh-ed25519 AAAA..." for a known_hosts file.
    std::string known_hosts_line(const std::string& type = "ed25519") const;
    // An ed25519 key the server does not hold ("ssh-ed25519 AAAA..."), and the server's host with it.
    std::string wrong_host_key() const;
    std::string wrong_known_hosts_line() const;

    // What sshd has logged so far.
    std::string log_text() const { return read_file(dir_.path() / "sshd.log"); }
    // What the SFTP server has logged so far (with log_transfers).
    std::string transfer_log() const { return read_file(transfer_log_path()); }
    // ssh-keygen's SHA-256 fingerprint of a host key ("SHA256:...").
    std::string host_key_fingerprint(const std::string& type = "ed25519") const;

    ChildProcess& process() { return process_; }

private:
    std::filesystem::path transfer_log_path() const { return data_dir_.string() + ".sftp.log"; }
    std::filesystem::path host_key_path(const std::string& type) const {
        return dir_.path() / (type == "ed25519" ? "host_key" : "host_key_" + type);
    }

    TempDir dir_;
    std::filesystem::path data_dir_;
    TestUser user_;
    std::string error_;
    unsigned short port_ = 0;
    ChildProcess process_;
};

// OpenSSH's sftp asked only to connect and judge the host key against `known_hosts` (OpenSSH's own
// UserKnownHostsFile value: one path, or several separated by spaces), strictly and without prompts; it
// exits 0 when it connects and prints "Host key verification failed." when it refuses.
std::vector<std::string> openssh_host_key_check(int port, const std::filesystem::path& client_key,
                                                const std::string& known_hosts, const std::string& user);

}  // namespace vyn::test
