// A dropbear SSH server on 127.0.0.1 with its own ed25519 host key, as Debian ships it: a 24 KiB receive
// window, OpenSSH's sftp-server run through the account's login shell, and key logins only, through the
// test account's ~/.ssh/authorized_keys.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_user.hpp"

namespace vyn::test {

class AuthorizedKey;

class DropbearServer {
public:
    // Starts the server; check error() (empty when it runs).
    DropbearServer();
    ~DropbearServer();
    DropbearServer(const DropbearServer&) = delete;
    DropbearServer& operator=(const DropbearServer&) = delete;

    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    const TestUser& user() const { return user_; }

    // A folder in the test account's home; remote paths name it relative to that home.
    std::filesystem::path data_dir() const { return data_dir_; }
    std::string remote_path(const std::string& name) const { return data_dir_.filename().string() + "/" + name; }
    // The key the test account accepts (no passphrase).
    std::filesystem::path client_key() const { return dir_.path() / "id_client"; }
    // "[127.0.0.1]:<port> ssh-ed25519 AAAA..." for a known_hosts file.
    std::string known_hosts_line() const;
    // What dropbear has logged so far.
    std::string log_text() const { return read_file(dir_.path() / "dropbear.log"); }

    // The listening process; it forks one process per connection, which runs sftp-server below it.
    ChildProcess& process() { return process_; }

private:
    TempDir dir_;
    TestUser user_;
    std::filesystem::path data_dir_;
    std::string host_key_line_;
    std::unique_ptr<AuthorizedKey> authorized_;
    std::string error_;
    unsigned short port_ = 0;
    ChildProcess process_;
};

}  // namespace vyn::test
