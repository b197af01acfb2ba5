// The agent lock: one holder per folder, and what the kernel says about who holds it.
#include "agent/agent_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vyn::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returns once every write end of `fd` is closed.
void wait_for_close(int fd) {
    char ignored;
    while (::read(fd, &ignored, 1) > 0 || errno == EINTR) {
    }
}

// A forked process that takes an exclusive flock on the lock file beside `pid_file` and holds it until
// the object goes away. With `pass_on`, it hands the lock to a child of its own and closes its own
// descriptor: the child then holds the lock that the kernel records under the first one's PID.
class LockingChild {
public:
    LockingChild(const fs::path& pid_file, bool pass_on) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        locker_ = ::fork();
        if (locker_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            run(agent_lock_path(pid_file), pass_on, ready[1], release[0]);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = UniqueFd(release[1]);
        pid_t pids[2] = {-1, -1};
        if (locker_ > 0 && ::read(ready[0], pids, sizeof pids) == sizeof pids) holder_ = pids[1];
        ::close(ready[0]);
    }
    ~LockingChild() {
        release_.reset();
        if (locker_ > 0) ::waitpid(locker_, nullptr, 0);
    }
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;

    bool ok() const { return holder_ > 0; }
    pid_t locker() const { return locker_; }
    pid_t holder() const { return holder_; }

private:
    [[noreturn]] static void run(const fs::path& lock_file, bool pass_on, int ready, int release) {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
        pid_t pids[2] = {::getpid(), ::getpid()};
        if (pass_on) {
            pids[1] = ::fork();
            if (pids[1] == 0) {
                wait_for_close(release);
                ::_exit(0);
            }
            ::close(fd);
        }
        if (::write(ready, pids, sizeof pids) != sizeof pids) ::_exit(2);
        wait_for_close(release);
        if (pass_on) ::waitpid(pids[1], nullptr, 0);
        ::_exit(0);
    }

    UniqueFd release_;
    pid_t locker_ = -1;
    pid_t holder_ = -1;
};

std::string describe(const Result<LockHolder, std::string>& found) {
    if (!found) return "error: " + found.error();
    if (!found->held) return "free";
    const std::string file = std::to_string(found->file.dev) + ":" + std::to_string(found->file.ino);
    return (found->pid ? "held by " + std::to_string(*found->pid) : std::string("held, unnamed")) + ", file " + file;
}

std::string file_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// find_lock_holder run in a child process: a lookup that does not return within 10 s fails the test
// here, and the child is killed, instead of the test hanging (a blocking open of a pipe waits for a
// writer for ever).
std::string bounded_lookup(const fs::path& lock_file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        (void)write_all(out[1], describe(find_lock_holder(lock_file)));
        ::_exit(0);
    }
    ::close(out[1]);
    const UniqueFd reader(out[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds{reader.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fds, 1, static_cast<int>(left.count())) == 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the lookup of " << lock_file << " did not return within 10 s";
            text = "timed out";
            break;
        }
        char buf[512];
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST(AgentLock, OneHolderPerFolderUntilItEnds) {
    TempDir dir;
    const fs::path pid_file = dir / "agent/vyn-agent.pid";
    const fs::path lock_file = dir / "agent/vyn-agent.lock";
    {
        std::optional<Result<AgentLock, app::CommandError>> first(AgentLock::acquire(pid_file));
        ASSERT_TRUE(first->ok()) << first->error().debug;
        EXPECT_EQ(test::read_file(lock_file), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(fs::status(lock_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // A second open of the file, even in the same process, does not get it.
        auto second = AgentLock::acquire(pid_file);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().debug, "\"Another agent is already running (PID " + std::to_string(::getpid()) +
                                            ") for " + (dir / "agent").string() + "\"");
        // A child started while it is held does not keep it after the holder lets go.
        test::ChildProcess sleeper({"sleep", "30"}, dir / "sleep.log");
        ASSERT_TRUE(sleeper.started());
        first.reset();
        auto third = AgentLock::acquire(pid_file);
        EXPECT_TRUE(third.ok()) << third.error().debug;
    }
    {
        LockingChild child(pid_file, false);
        ASSERT_TRUE(child.ok());
        test::write_file(lock_file, std::to_string(child.locker()) + "\n");
        auto blocked = AgentLock::acquire(pid_file);
        ASSERT_FALSE(blocked.ok());
        EXPECT_NE(blocked.error().debug.find("(PID " + std::to_string(child.locker()) + ")"), std::string::npos)
            << blocked.error().debug;
    }
    // The kernel lets go when the holder ends.
    auto after = AgentLock::acquire(pid_file);
    EXPECT_TRUE(after.ok()) << after.error().debug;
    EXPECT_EQ(test::read_file(lock_file), std::to_string(::getpid()) + "\n");
}

// The exclusive flock's entry for the lock file's inode, in the form the kernel prints. The holder is the
// process that has the very file open with the lock, whatever the devices and the order of the table;
// failing that, the one that took the lock on the file's own device (the checks before a signal tell why
// it is not signalled).
TEST(AgentLock, ReadsTheHolderFromTheKernelsTable) {
    const FileId lock{makedev(0xfe, 0x00), 10952772};
    struct Case {
        const char* what;
        std::string table;
        std::vector<pid_t> holding;  // the processes that have the file open with the lock
        std::optional<pid_t> found;
        FileId file = {makedev(0xfe, 0x00), 10952772};
    };
    const std::string waiting = "1: -> FLOCK  ADVISORY  WRITE 7000 fe:00:10952772 0 EOF\n";
    const std::string exact = "2: FLOCK  ADVISORY  WRITE 5936 fe:00:10952772 0 EOF\n";
    // Another file system's file with the same inode number, locked by another process.
    const std::string foreign = "1: FLOCK  ADVISORY  WRITE 15 08:01:10952772 0 EOF\n";
    // btrfs: stat() reports the subvolume's device, /proc/locks the file system's, for this file and for
    // its copy in a snapshot of the same subvolume (same inode number) that another agent holds.
    const std::string btrfs_own = "3: FLOCK  ADVISORY  WRITE 16 00:2d:10952772 0 EOF\n";
    const std::string btrfs_other = "4: FLOCK  ADVISORY  WRITE 21 00:2d:10952772 0 EOF\n";
    const std::vector<Case> cases = {
        {"exclusive flock", exact, {5936}, 5936},
        {"took the lock and passed it on", exact, {}, 5936},
        {"among other kinds of lock",
         "1: POSIX  ADVISORY  WRITE 11 fe:00:10952772 0 EOF\n"
         "2: OFDLCK ADVISORY  WRITE -1 fe:00:10952772 0 EOF\n"
         "3: LEASE  ACTIVE    WRITE 12 fe:00:10952772 0 EOF\n"
         "4: FLOCK  ADVISORY  WRITE 13 fe:00:10952773 0 EOF\n"
         "5: FLOCK  ADVISORY  READ  14 fe:00:10952772 0 EOF\n" +
             exact,
         {11, 12, 13, 14, 5936},
         5936},
        {"shared flocks only", "1: FLOCK  ADVISORY  READ  14 fe:00:10952772 0 EOF\n", {14}, std::nullopt},
        {"a request still waiting holds nothing", waiting, {7000}, std::nullopt},
        {"holder listed with a waiting request", exact + waiting, {5936, 7000}, 5936},
        {"foreign lock first", foreign + exact, {5936}, 5936},
        {"foreign lock last", exact + foreign, {5936}, 5936},
        {"foreign lock first, lock passed on", foreign + exact, {}, 5936},
        {"device stat() does not report", btrfs_own, {16}, 16},
        {"device stat() does not report, lock passed on", btrfs_own, {}, std::nullopt},
        {"foreign lock first, device stat() does not report", foreign + btrfs_own, {16}, 16},
        {"foreign lock last, device stat() does not report", btrfs_own + foreign, {16}, 16},
        {"snapshot's agent first", btrfs_other + btrfs_own, {16}, 16},
        {"snapshot's agent last", btrfs_own + btrfs_other, {16}, 16},
        {"only a foreign lock", foreign, {}, std::nullopt},
        {"wide minor in hex", "1: FLOCK  ADVISORY  WRITE 17 103:1a2:77 0 EOF\n", {}, 17, {makedev(0x103, 0x1a2), 77}},
        // A holder outside this PID namespace.
        {"PID 0", "1: FLOCK  ADVISORY  WRITE 0 fe:00:10952772 0 EOF\n", {0}, std::nullopt},
        {"PID 0, foreign lock first", foreign + "2: FLOCK  ADVISORY  WRITE 0 fe:00:10952772 0 EOF\n", {}, std::nullopt},
        {"PID -1", "1: FLOCK  ADVISORY  WRITE -1 fe:00:10952772 0 EOF\n", {-1}, std::nullopt},
        {"PID past int", "1: FLOCK  ADVISORY  WRITE 4294967296 fe:00:10952772 0 EOF\n", {}, std::nullopt},
        {"no inode", "1: FLOCK  ADVISORY  WRITE 18 <none>:0 0 EOF\n", {18}, std::nullopt},
        {"cut short", "1: FLOCK  ADVISORY  WRITE 19 fe:00\n1: FLOCK  ADVISORY  WRITE", {19}, std::nullopt},
        {"empty", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto holds = [&](pid_t pid, FileId file) {
            return file.dev == c.file.dev && file.ino == c.file.ino &&
                   std::find(c.holding.begin(), c.holding.end(), pid) != c.holding.end();
        };
        EXPECT_EQ(flock_writer(c.table, c.file, holds), c.found) << c.what;
    }
    const auto nobody = [](pid_t, FileId) { return false; };
    EXPECT_EQ(flock_writer("1: FLOCK  ADVISORY  WRITE 5936 fe:00:10952772 0 EOF", lock, nobody), 5936)
        << "no line feed";
}

// The real lookup: it waits for nothing and leaves the lock to whoever wants it next.
TEST(AgentLock, FindsTheHolderWithoutWaitingOrTakingIt) {
    TempDir dir;
    const fs::path pid_file = dir / "vyn-agent.pid";
    const fs::path lock_file = dir / "vyn-agent.lock";
    EXPECT_EQ(bounded_lookup(lock_file), "free") << "no file";
    test::write_file(lock_file, "4242\n");
    EXPECT_EQ(bounded_lookup(lock_file), "free") << "left free";
    {
        LockingChild child(pid_file, false);
        ASSERT_TRUE(child.ok());
        EXPECT_EQ(bounded_lookup(lock_file),
                  "held by " + std::to_string(child.locker()) + ", file " + file_of(lock_file));
        // The bytes of the file do not matter.
        test::write_file(lock_file, "4242\n");
        EXPECT_EQ(bounded_lookup(lock_file),
                  "held by " + std::to_string(child.locker()) + ", file " + file_of(lock_file));
    }
    {
        auto own = AgentLock::acquire(pid_file);
        ASSERT_TRUE(own.ok());
        EXPECT_EQ(bounded_lookup(lock_file), "held by " + std::to_string(::getpid()) + ", file " + file_of(lock_file));
    }
    EXPECT_TRUE(AgentLock::acquire(pid_file).ok());

    // Nobody writes to a pipe in its place.
    fs::remove(lock_file);
    ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
    EXPECT_EQ(bounded_lookup(lock_file), "free") << "pipe";
    fs::remove(lock_file);
    fs::create_symlink(dir / "elsewhere", lock_file);
    EXPECT_EQ(bounded_lookup(lock_file), "error: Failed to open lock file " + lock_file.string() +
                                             ": Too many levels of symbolic links (os error 40)");
}

// The kernel's record names the process that took the lock, also after it passed the lock on and let go
// of it; the descriptors tell who holds it now.
TEST(AgentLock, TellsTheHolderFromTheProcessThatTookIt) {
    TempDir dir;
    const fs::path pid_file = dir / "vyn-agent.pid";
    const fs::path lock_file = dir / "vyn-agent.lock";
    for (const bool pass_on : {false, true}) {
        LockingChild child(pid_file, pass_on);
        ASSERT_TRUE(child.ok()) << pass_on;
        auto found = find_lock_holder(lock_file);
        ASSERT_TRUE(found.ok()) << found.error();
        ASSERT_TRUE(found->held) << pass_on;
        EXPECT_EQ(found->pid, child.locker()) << pass_on;
        EXPECT_EQ(holds_flock(child.locker(), found->file), !pass_on) << pass_on;
        EXPECT_TRUE(holds_flock(child.holder(), found->file)) << pass_on;
        // The file open here, not locked.
        const UniqueFd open(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(open);
        EXPECT_FALSE(holds_flock(::getpid(), found->file)) << pass_on;
        EXPECT_FALSE(holds_flock(child.holder(), FileId{found->file.dev, found->file.ino + 1})) << pass_on;
    }
}

}  // namespace
}  // namespace vyn::agent
