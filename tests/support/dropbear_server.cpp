/*
 * Brings up a dropbear SSH server on a free loopback port for the test account and clears up after
 * it. The constructor works through account, login shell, data folder, client key, host key,
 * authorized_keys line and server start; the first failure stores a message in error_ and ends it.
 * The destructor goes the other way, stopping the server before it removes the key line and the
 * data folder. Since parallel test processes edit the same authorized_keys file, AuthorizedKey
 * reads, changes and replaces it under one lock.
 */
#include "support/dropbear_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "support/ssh_account.hpp"

namespace vyn::test {

// One line in the test account's ~/.ssh/authorized_keys for as long as it lives (dropbear reads no other
// file). Test processes run in parallel and share the file: each change holds a lock on the home folder and
// replaces the file whole, so a server reading it never sees half of it. A file the tests created starts
// with a marker line and goes (with its folder, when they made that too) once it holds nothing else.
class AuthorizedKey {
public:
    AuthorizedKey(const TestUser& user, std::string line) : user_(user), line_(std::move(line)) {
        const passwd* pw = getpwnam(user.name.c_str());
        if (!pw || !pw->pw_dir) {
            // home_ stays empty here, which tells the destructor that there is nothing to undo.
            error_ = "test account has no home folder";
            return;
        }
        home_ = pw->pw_dir;
        // Held from the read to the rename. Otherwise two processes could start from the same
        // lines, and the later rename would drop the other's key.
        const HomeLock lock(home_);
        const auto folder = home_ / ".ssh";
        const auto file = folder / "authorized_keys";
        std::error_code ec;
        std::vector<std::string> lines;
        if (std::filesystem::exists(file, ec)) {
            lines = lines_of(read_file(file));
        } else {
            // Gives false without an error when the folder already exists, so an existing folder
            // keeps its owner and mode and gets the plain marker.
            const bool made_folder = std::filesystem::create_directory(folder, ec);
            if (ec || (made_folder &&
                       (::chown(folder.c_str(), user.uid, user.gid) != 0 || ::chmod(folder.c_str(), 0700) != 0))) {
                error_ = "cannot make " + folder.string();
                return;
            }
            lines.push_back(made_folder ? kMarkerWithFolder : kMarker);
        }
        lines.push_back(line_);
        if (!replace(lines)) error_ = "cannot write " + file.string();
    }

    ~AuthorizedKey() {
        if (home_.empty()) return;
        const HomeLock lock(home_);
        const auto folder = home_ / ".ssh";
        const auto file = folder / "authorized_keys";
        std::vector<std::string> lines = lines_of(read_file(file));
        // Removes each line equal to ours, so the text must be unique to this object.
        std::erase(lines, line_);
        // A file that was there before the tests has no marker; it is rewritten without our line,
        // even if that leaves it empty.
        if (lines.size() == 1 && (lines[0] == kMarker || lines[0] == kMarkerWithFolder)) {
            ::unlink(file.c_str());
            // rmdir refuses a folder that is not empty, so other files put there meanwhile are
            // kept.
            if (lines[0] == kMarkerWithFolder) ::rmdir(folder.c_str());
            return;
        }
        (void)replace(lines);
    }

    AuthorizedKey(const AuthorizedKey&) = delete;
    AuthorizedKey& operator=(const AuthorizedKey&) = delete;

    const std::string& error() const { return error_; }

private:
    static constexpr const char* kMarker = "# vyn tests: this file goes once it holds no other line";
    static constexpr const char* kMarkerWithFolder =
        "# vyn tests: this file and its folder go once it holds no other line";

    // Locks the folder and not authorized_keys, because the rename swaps that file: a process
    // waiting on the old one would wake up holding a lock on a file no longer in use.
    class HomeLock {
    public:
        explicit HomeLock(const std::filesystem::path& home)
            : fd_(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
            if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        }
        ~HomeLock() {
            // Closing the descriptor releases the lock.
            if (fd_ >= 0) ::close(fd_);
        }
        HomeLock(const HomeLock&) = delete;
        HomeLock& operator=(const HomeLock&) = delete;

    private:
        int fd_;
    };

    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Writes the lines to a file beside authorized_keys, owned by the account and private to it, and renames
    // it over the old one.
    bool replace(const std::vector<std::string>& lines) const {
        const auto file = home_ / ".ssh" / "authorized_keys";
        // The pid keeps parallel processes apart, and the same folder means the same file system,
        // which rename needs to swap the file in one step.
        const auto temp = home_ / ".ssh" / ("authorized_keys.vyn-" + std::to_string(::getpid()));
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        write_file(temp, text);
        // Owner and mode are set before the rename, so the file is complete in both respects when
        // it appears under its real name.
        if (::chown(temp.c_str(), user_.uid, user_.gid) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
            ::rename(temp.c_str(), file.c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        return true;
    }

    TestUser user_;
    std::string line_;
    // Empty when the account has no home folder.
    std::filesystem::path home_;
    std::string error_;
};

namespace {

std::string login_shell(const TestUser& user) {
    const passwd* pw = getpwnam(user.name.c_str());
    // An empty shell field means /bin/sh.
    return pw && pw->pw_shell && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
}

bool is_listed_shell(const std::string& shell) {
    bool listed = false;
    ::setusershell();
    // getusershell walks a list whose position is shared by the whole process, so the walk is
    // rewound before and closed after.
    for (const char* s = ::getusershell(); s && !listed; s = ::getusershell()) listed = shell == s;
    ::endusershell();
    return listed;
}

}  // namespace

DropbearServer::DropbearServer() {
    auto u = ensure_test_user();
    if (!u.error.empty()) {
        error_ = u.error;
        return;
    }
    user_ = u.user;
    // Checked up front so that the error names the cause, where a refused login would not.
    if (const std::string shell = login_shell(user_); !is_listed_shell(shell)) {
        error_ =
            "dropbear runs sftp-server through the test account's login shell and refuses one that /etc/shells "
            "does not list: '" +
            shell + "'";
        return;
    }
    const auto& d = dir_.path();
    data_dir_ = make_home_folder(user_, d.filename().string());
    if (data_dir_.empty()) {
        error_ = "cannot make a folder in the test account's home";
        return;
    }
    std::string out;
    if (!make_key(client_key(), "", &out)) {
        error_ = "ssh-keygen failed: " + out;
        return;
    }
    // dropbearkey prints the public key as it writes the private one; that output supplies
    // host_key_line_ below.
    if (run_program({"dropbearkey", "-t", "ed25519", "-f", (d / "host_key").string()}, &out) != 0) {
        error_ = "dropbearkey failed: " + out;
        return;
    }
    host_key_line_ = public_key_line(out);
    // The comment names this server, so that its line and no other is removed at the end.
    authorized_ = std::make_unique<AuthorizedKey>(
        user_, public_key_line(read_file(client_key().string() + ".pub")) + " vyn-test-" + d.filename().string());
    if (!authorized_->error().empty()) {
        error_ = authorized_->error();
        return;
    }
    process_ = start_on_free_port(
        [&](unsigned short port) {
            // -F keeps dropbear in the foreground, so the pid we hold stays that of the server,
            // and -E sends its messages to standard error and so into the log. -s turns password
            // logins off, leaving the key added above.
            return std::vector<std::string>{"/usr/sbin/dropbear",
                                            "-F",
                                            "-E",
                                            "-s",
                                            "-p",
                                            "127.0.0.1:" + std::to_string(port),
                                            "-r",
                                            (d / "host_key").string(),
                                            "-P",
                                            (d / "dropbear.pid").string()};
        },
        d / "dropbear.log", port_);
    if (process_.started()) return;
    // After the last failed attempt process_ is empty, and the log holds what the attempts
    // printed.
    error_ = "dropbear did not start: " + log_text();
}

DropbearServer::~DropbearServer() {
    // Kills the processes forked for connections too, so no session is left using the data folder
    // when it is deleted.
    process_.kill_and_wait();
    authorized_.reset();
    // With an error code remove_all reports failure without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ec;
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
}

std::string DropbearServer::known_hosts_line() const {
    // known_hosts puts the host in brackets when a port follows, so port 40000 gives an entry
    // starting with the bracketed host and ":40000 ".
    return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_line_;
}

}  // namespace vyn::test
