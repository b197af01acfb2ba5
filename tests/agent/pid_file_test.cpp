// The PID file, the agent lock file and `stop` in-process: how the file is read, which PIDs are refused
// before anything reaches the system, what each outcome prints, and the lock held by one process only.
#include "agent/pid_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/log_target.hpp"
#include "agent/registration.hpp"
#include "common/paths.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vyn::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Records what `stop` asked of the system; the identity and the end are scripted.
struct FakeSystem {
    Result<ProcessIdentity, std::string> identity = Ok(ProcessIdentity::Gone);
    Result<bool, std::string> ended = Ok(true);
    std::vector<pid_t> identified;
    std::vector<std::pair<pid_t, std::chrono::seconds>> terminated;

    StopSeams seams() {
        return {[this](pid_t pid) {
                    identified.push_back(pid);
                    return identity;
                },
                [this](pid_t pid, std::chrono::seconds limit) {
                    terminated.emplace_back(pid, limit);
                    return ended;
                }};
    }
};

struct StopRun {
    Result<void, app::CommandError> result;
    std::string out;
};

// Holds the agent lock beside `pid_file` as a running agent does, with `content` as the PID its holder wrote.
AgentLock hold_lock(const fs::path& pid_file, const std::string& content) {
    auto lock = AgentLock::acquire(pid_file);
    EXPECT_TRUE(lock.ok());
    test::write_file(pid_file.parent_path() / "vyn-agent.lock", content);
    return std::move(lock).value();
}

StopRun stop_with(const fs::path& path, FakeSystem& system) {
    std::ostringstream out;
    auto result = run_stop(path, out, system.seams());
    return {std::move(result), out.str()};
}

// The debug form of a message error.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string error_of(const StopRun& run) {
    return run.result ? "" : run.result.error().debug;
}

std::string sending(uint32_t pid) {
    return "Sending graceful shutdown signal to agent (PID " + std::to_string(pid) + ")...\n";
}

uint32_t read_pid_max() {
    std::string text = test::read_file("/proc/sys/kernel/pid_max");
    return static_cast<uint32_t>(std::stoul(text));
}

TEST(Stop, ReadsThePidFileAsWritten) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file; "/": a folder
        pid_t identified;                    // 0: the system is never asked
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0, ""},
        {"folder", "/", 0, quoted("Failed to read PID file: Is a directory (os error 21)")},
        {"not UTF-8", std::string("4\xff\xfe"), 0,
         quoted("Failed to read PID file: stream did not contain valid UTF-8")},
        {"plus sign", "+17", 17, ""},
        {"blanks and CR LF", " 4242\r\n", 4242, ""},
        {"minus sign", "-17", 0, quoted("Invalid PID in file: invalid digit found in string")},
        {"lone plus", "+\n", 0, quoted("Invalid PID in file: invalid digit found in string")},
        {"inner blank", "42 42", 0, quoted("Invalid PID in file: invalid digit found in string")},
        {"empty", "", 0, quoted("Invalid PID in file: cannot parse integer from empty string")},
        {"blanks only", " \t\n", 0, quoted("Invalid PID in file: cannot parse integer from empty string")},
        {"above 32 bits", "4294967296", 0, quoted("Invalid PID in file: number too large to fit in target type")},
        {"overflow before a letter", "4294967296x", 0,
         quoted("Invalid PID in file: number too large to fit in target type")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "vyn-agent.pid";
        if (c.content == "/") {
            fs::create_directory(path);
        } else if (c.content) {
            test::write_file(path, *c.content);
        }
        std::optional<AgentLock> lock;
        if (c.identified != 0) lock.emplace(hold_lock(path, std::to_string(c.identified) + "\n"));
        FakeSystem system;
        const auto run = stop_with(path, system);
        EXPECT_EQ(error_of(run), c.error) << c.what;
        EXPECT_TRUE(system.terminated.empty()) << c.what;
        if (!c.content) {
            EXPECT_EQ(run.out, "No PID file found at " + path.string() +
                                   "\nAgent may not be running or was started without PID tracking.\n");
        } else if (c.identified != 0) {
            EXPECT_EQ(system.identified, std::vector<pid_t>{c.identified}) << c.what;
            EXPECT_EQ(run.out, sending(c.identified) + "No process with PID " + std::to_string(c.identified) +
                                   " is running; the PID file " + path.string() + " is stale.\n")
                << c.what;
        } else {
            EXPECT_TRUE(system.identified.empty()) << c.what;
            EXPECT_EQ(run.out, "") << c.what;
        }
    }
}

// A number that cannot be an agent never reaches the system: 0 and numbers past the largest PID would
// become a process group or every process once cast.
TEST(Stop, RefusesNumbersThatCannotBeAnAgent) {
    const uint32_t own = static_cast<uint32_t>(::getpid());
    for (uint32_t pid : {0u, 4294967295u, read_pid_max() + 1, own}) {
        TempDir dir;
        test::write_file(dir / "pid", std::to_string(pid) + "\n");
        const auto lock = hold_lock(dir / "pid", std::to_string(pid) + "\n");
        FakeSystem system;
        system.identity = Ok(ProcessIdentity::Agent);
        const auto run = stop_with(dir / "pid", system);
        EXPECT_EQ(error_of(run),
                  "\"Refusing to signal PID " + std::to_string(pid) + ": not a valid agent process id\"");
        EXPECT_EQ(run.out, sending(pid));
        EXPECT_TRUE(system.identified.empty()) << pid;
        EXPECT_TRUE(system.terminated.empty()) << pid;
    }
}

// What each answer of the system becomes, and the wait: the agent's own shutdown timeout plus 15 s,
// saturating.
TEST(Stop, ReportsTheOutcome) {
    using std::chrono::seconds;
    constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* what;
        const char* timeout_env;
        Result<ProcessIdentity, std::string> identity;
        Result<bool, std::string> ended;
        seconds limit;  // 0: never signalled
        std::string out;
        std::string error;
    };
    const std::string agent_stopped = sending(4242) + "Agent stopped.\n";
    const std::vector<Case> cases = {
        {"stopped", "5", Ok(ProcessIdentity::Agent), Ok(true), seconds(20), agent_stopped, ""},
        {"default timeout", "soon", Ok(ProcessIdentity::Agent), Ok(true), seconds(75), agent_stopped, ""},
        {"still running", "0", Ok(ProcessIdentity::Agent), Ok(false), seconds(15), sending(4242),
         quoted("Agent (PID 4242) is still shutting down after 15 s")},
        {"saturated", "18446744073709551610", Ok(ProcessIdentity::Agent), Ok(false), seconds(kNoLimit), sending(4242),
         quoted("Agent (PID 4242) is still shutting down after 18446744073709551615 s")},
        {"signal failed", "5", Ok(ProcessIdentity::Agent), Err(std::string("Failed to send SIGTERM")), seconds(20),
         sending(4242), quoted("Failed to send SIGTERM")},
        {"foreign", "5", Ok(ProcessIdentity::Foreign), Ok(true), seconds(0), sending(4242),
         quoted("Process 4242 is not a vyn-agent-cli agent of this user; no signal sent")},
        {"lookup failed", "5", Err(std::string("Failed to open process 4242")), Ok(true), seconds(0), sending(4242),
         quoted("Failed to open process 4242")},
    };
    for (const auto& c : cases) {
        test::ScopedEnv timeout("VYN_SHUTDOWN_TIMEOUT_SECS", c.timeout_env);
        TempDir dir;
        test::write_file(dir / "pid", "4242\n");
        const auto lock = hold_lock(dir / "pid", "4242\n");
        FakeSystem system;
        system.identity = c.identity;
        system.ended = c.ended;
        const auto run = stop_with(dir / "pid", system);
        EXPECT_EQ(error_of(run), c.error) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(system.identified, std::vector<pid_t>{4242}) << c.what;
        if (c.limit == seconds(0)) {
            EXPECT_TRUE(system.terminated.empty()) << c.what;
        } else {
            ASSERT_EQ(system.terminated.size(), 1u) << c.what;
            EXPECT_EQ(system.terminated[0], std::make_pair(pid_t{4242}, c.limit)) << c.what;
        }
    }
}

// The PID file counts only while an agent holds the lock beside it, and then only when it names the
// holder: a file left by an agent that died may name another folder's agent by now.
TEST(Stop, SignalsOnlyTheHolderOfTheLockBesideThePidFile) {
    struct Case {
        const char* what;
        std::optional<std::string> lock;  // none: no lock file; "link": a symbolic link; "pipe": a FIFO
        bool held;
        pid_t signalled;  // 0: nothing reaches the system
        std::string out, error;
    };
    const std::string stale = "No agent holds {LOCK}; the PID file {PID} is stale.\n";
    const std::vector<Case> cases = {
        {"no lock file", std::nullopt, false, 0, stale, ""},
        {"lock file left free", "4242\n", false, 0, stale, ""},
        {"held by the agent it names", "4242\n", true, 4242, sending(4242) + "Agent stopped.\n", ""},
        {"held by another agent", "5151\n", true, 5151, sending(5151) + "Agent stopped.\n", ""},
        {"held, PID not written yet", "", true, 0, "",
         quoted("An agent holds {LOCK} but has not written its PID there; no signal sent")},
        // Nobody writes to it: opening it must not wait for a writer.
        {"lock file is a pipe", "pipe", false, 0, stale, ""},
        {"lock file is a link", "link", false, 0, "",
         quoted("Failed to open lock file {LOCK}: Too many levels of symbolic links (os error 40)")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path pid_file = dir / "vyn-agent.pid";
        const fs::path lock_file = dir / "vyn-agent.lock";
        test::write_file(pid_file, "4242\n");
        std::optional<AgentLock> lock;
        if (c.lock == "link") {
            fs::create_symlink(dir / "elsewhere", lock_file);
        } else if (c.lock == "pipe") {
            ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
        } else if (c.lock) {
            if (c.held) lock.emplace(hold_lock(pid_file, *c.lock));
            else test::write_file(lock_file, *c.lock);
        }
        FakeSystem system;
        system.identity = Ok(ProcessIdentity::Agent);
        const auto run = stop_with(pid_file, system);
        const auto fill = [&](std::string text) {
            for (const auto& [key, value] : {std::pair{std::string("{LOCK}"), lock_file.string()},
                                             std::pair{std::string("{PID}"), pid_file.string()}}) {
                if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
            }
            return text;
        };
        EXPECT_EQ(error_of(run), fill(c.error)) << c.what;
        EXPECT_EQ(run.out, fill(c.out)) << c.what;
        if (c.signalled != 0) {
            EXPECT_EQ(system.identified, std::vector<pid_t>{c.signalled}) << c.what;
            ASSERT_EQ(system.terminated.size(), 1u) << c.what;
            EXPECT_EQ(system.terminated[0].first, c.signalled) << c.what;
        } else {
            EXPECT_TRUE(system.identified.empty()) << c.what;
            EXPECT_TRUE(system.terminated.empty()) << c.what;
        }
        EXPECT_EQ(test::read_file(pid_file), "4242\n") << c.what;
    }
}

// Without a PID file, an agent that is still starting is found through the lock file it holds, and
// only while it holds it and the file names a PID.
TEST(Stop, FindsAStartingAgentThroughItsLock) {
    struct Case {
        const char* what;
        bool held;
        std::string content;
        bool signalled;
    };
    const std::vector<Case> cases = {
        {"held, names a PID", true, "4242\n", true},
        {"held, PID not written yet", true, "", false},
        {"held, no number", true, "pid\n", false},
        {"left by an agent that ended", false, "4242\n", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path pid_file = dir / "vyn-agent.pid";
        std::optional<Result<AgentLock, app::CommandError>> lock(AgentLock::acquire(pid_file));
        ASSERT_TRUE(lock->ok()) << c.what;
        if (!c.held) lock.reset();
        test::write_file(dir / "vyn-agent.lock", c.content);
        FakeSystem system;
        system.identity = Ok(ProcessIdentity::Agent);
        const auto run = stop_with(pid_file, system);
        EXPECT_EQ(error_of(run), "") << c.what;
        if (c.signalled) {
            EXPECT_EQ(run.out, sending(4242) + "Agent stopped.\n") << c.what;
            EXPECT_EQ(system.identified, std::vector<pid_t>{4242}) << c.what;
            EXPECT_EQ(system.terminated.size(), 1u) << c.what;
        } else {
            EXPECT_EQ(run.out, "No PID file found at " + pid_file.string() +
                                   "\nAgent may not be running or was started without PID tracking.\n")
                << c.what;
            EXPECT_TRUE(system.identified.empty()) << c.what;
            EXPECT_TRUE(system.terminated.empty()) << c.what;
        }
        // The look at the lock leaves it to the next agent.
        lock.reset();
        EXPECT_TRUE(AgentLock::acquire(pid_file).ok()) << c.what;
    }
}

TEST(PidFile, DefaultSitsBesideTheDatabase) {
    TempDir dir;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
    EXPECT_EQ(pid_file_path(), dir / "vyn-agent/vyn-agent.pid");
    EXPECT_EQ(pid_file_path().parent_path(), agent_db_path().parent_path());
    EXPECT_EQ(pid_file_path(fs::path("run/x.pid")), fs::path("run/x.pid"));
}

TEST(PidFile, WritesTheProcessIdAndRefusesALink) {
    TempDir dir;
    const fs::path path = dir / "a/b/vyn-agent.pid";
    test::LogCapture logs;
    ASSERT_TRUE(write_pid_file(path).ok());
    const std::string expected = std::to_string(::getpid()) + "\n";
    EXPECT_EQ(test::read_file(path), expected);
    EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(logs.messages(kAgentTarget),
              std::vector<std::string>{"Wrote PID " + std::to_string(::getpid()) + " to " + path.string()});

    // A longer number from before is cut away.
    test::write_file(path, "1234567890123\n");
    ASSERT_TRUE(write_pid_file(path).ok());
    EXPECT_EQ(test::read_file(path), expected);

    // A link at the path is not followed: its target stays as it was.
    const fs::path link = dir / "link.pid";
    test::write_file(dir / "target", "precious");
    fs::create_symlink(dir / "target", link);
    auto refused = write_pid_file(link);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ELOOP);
    EXPECT_EQ(app::CommandError::os(refused.error()).debug,
              R"(Os { code: 40, kind: FilesystemLoop, message: "Too many levels of symbolic links" })");
    EXPECT_EQ(test::read_file(dir / "target"), "precious");
}

TEST(PidFile, RemovesOnlyItsOwnFile) {
    const std::string own = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool removed;
        std::vector<std::string> logged;  // INFO and above, target vyn_agent_cli
    };
    TempDir dir;
    const fs::path path = dir / "vyn-agent.pid";
    const std::vector<Case> cases = {
        {"own", own + "\n", true, {"Removed PID file " + path.string()}},
        {"another agent's", "1\n", false, {}},
        {"edited", "garbage", false, {}},
        {"absent", std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        if (c.content) test::write_file(path, *c.content);
        test::LogCapture logs("info");
        remove_pid_file(path);
        EXPECT_EQ(fs::exists(path), c.content && !c.removed) << c.what;
        if (c.content && !c.removed) {
            EXPECT_EQ(test::read_file(path), *c.content) << c.what;
        }
        EXPECT_EQ(logs.lines().size(), c.logged.size()) << c.what;
        EXPECT_EQ(logs.messages(kAgentTarget), c.logged) << c.what;
    }
}

// A forked child that takes the lock, says 'y' on `ready` and holds it until the parent closes `release`.
pid_t hold_lock_in_child(const fs::path& pid_file, const int (&ready)[2], const int (&release)[2]) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::close(ready[0]);
    ::close(release[1]);
    auto lock = AgentLock::acquire(pid_file);
    const char byte = lock.ok() ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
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

    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = hold_lock_in_child(pid_file, ready, release);
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    auto blocked = AgentLock::acquire(pid_file);
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().debug.find("(PID " + std::to_string(child) + ")"), std::string::npos)
        << blocked.error().debug;
    // The kernel lets go when the holder ends.
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    auto after = AgentLock::acquire(pid_file);
    EXPECT_TRUE(after.ok()) << after.error().debug;
    EXPECT_EQ(test::read_file(dir / "agent/vyn-agent.lock"), std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace vyn::agent
