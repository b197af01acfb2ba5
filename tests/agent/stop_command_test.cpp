// `stop` in-process, with the lock's holder and the process checks scripted: how the PID file is read,
// which numbers are refused before anything reaches the system, which process is signalled, and what
// each outcome prints.
#include "agent/stop_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vyn::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr FileId kLock{42, 4711};

LockHolder held_by(std::optional<pid_t> pid) {
    return {true, pid, kLock};
}

// Records what `stop` asked of the system; the lock, the identity and the end are scripted.
struct FakeSystem {
    Result<LockHolder, std::string> holder = Ok(LockHolder{});
    // What a second look at the lock finds; the first look's answer when none.
    std::optional<Result<LockHolder, std::string>> holder_later;
    Result<ProcessIdentity, std::string> identity = Ok(ProcessIdentity::Agent);
    Result<Termination, std::string> ended = Ok(Termination{ProcessIdentity::Agent, true});
    std::vector<fs::path> looked_at;
    std::vector<pid_t> identified;
    std::vector<std::pair<pid_t, std::chrono::seconds>> terminated;
    bool lock_passed = true;  // every call got the lock's identity

    StopSeams seams() {
        return {[this](const fs::path& lock_file) {
                    looked_at.push_back(lock_file);
                    return looked_at.size() > 1 && holder_later ? *holder_later : holder;
                },
                [this](pid_t pid, FileId lock) {
                    lock_passed = lock_passed && lock.dev == kLock.dev && lock.ino == kLock.ino;
                    identified.push_back(pid);
                    return identity;
                },
                [this](pid_t pid, FileId lock, std::chrono::seconds limit) {
                    lock_passed = lock_passed && lock.dev == kLock.dev && lock.ino == kLock.ino;
                    terminated.emplace_back(pid, limit);
                    return ended;
                }};
    }
};

struct StopRun {
    Result<void, app::CommandError> result;
    std::string out;
};

StopRun stop_with(const fs::path& path, FakeSystem& system) {
    std::ostringstream out;
    auto result = run_stop(path, out, system.seams());
    EXPECT_TRUE(system.lock_passed);
    return {std::move(result), out.str()};
}

// The debug form of a message error.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string error_of(const StopRun& run) {
    return run.result ? "" : run.result.error().debug;
}

std::string sending(uint64_t pid) {
    return "Sending graceful shutdown signal to agent (PID " + std::to_string(pid) + ")...\n";
}

// `text` with {LOCK} and {PF} filled in.
std::string fill(std::string text, const fs::path& pid_file) {
    for (const auto& [key, value] :
         {std::pair{std::string("{LOCK}"), (pid_file.parent_path() / "vyn-agent.lock").string()},
          std::pair{std::string("{PF}"), pid_file.string()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

const std::string kStale = "No agent holds {LOCK}; the PID file {PF} is stale.\n";
const std::string kNoPidFile =
    "No PID file found at {PF}\nAgent may not be running or was started without PID tracking.\n";
const std::string kUnidentified = quoted("The process holding {LOCK} cannot be identified; no signal sent");

uint32_t read_pid_max() {
    std::string text = test::read_file("/proc/sys/kernel/pid_max");
    return static_cast<uint32_t>(std::stoul(text));
}

// The number, once it parses, is shown in every case; here no one holds the lock, so nothing is signalled.
TEST(StopCommand, ReadsThePidFileAsWritten) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file; "/": a folder
        std::optional<uint64_t> shown;       // the number of the "Sending" line
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt, ""},
        {"folder", "/", std::nullopt, quoted("Failed to read PID file: Is a directory (os error 21)")},
        {"not UTF-8", std::string("4\xff\xfe"), std::nullopt,
         quoted("Failed to read PID file: stream did not contain valid UTF-8")},
        {"plus sign", "+17", 17, ""},
        {"blanks and CR LF", " 4242\r\n", 4242, ""},
        // Numbers no agent can have are only shown: the PID file never chooses the process.
        {"zero", "0\n", 0, ""},
        {"largest", "4294967295\n", 4294967295u, ""},
        {"minus sign", "-17", std::nullopt, quoted("Invalid PID in file: invalid digit found in string")},
        {"lone plus", "+\n", std::nullopt, quoted("Invalid PID in file: invalid digit found in string")},
        {"inner blank", "42 42", std::nullopt, quoted("Invalid PID in file: invalid digit found in string")},
        {"empty", "", std::nullopt, quoted("Invalid PID in file: cannot parse integer from empty string")},
        {"blanks only", " \t\n", std::nullopt, quoted("Invalid PID in file: cannot parse integer from empty string")},
        {"above 32 bits", "4294967296", std::nullopt,
         quoted("Invalid PID in file: number too large to fit in target type")},
        {"overflow before a letter", "4294967296x", std::nullopt,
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
        FakeSystem system;
        const auto run = stop_with(path, system);
        EXPECT_EQ(error_of(run), c.error) << c.what;
        if (!c.content) {
            EXPECT_EQ(run.out, fill(kNoPidFile, path)) << c.what;
        } else if (c.shown) {
            EXPECT_EQ(run.out, sending(*c.shown) + fill(kStale, path)) << c.what;
        } else {
            EXPECT_EQ(run.out, "") << c.what;
            EXPECT_TRUE(system.looked_at.empty()) << c.what;
        }
        EXPECT_TRUE(system.identified.empty()) << c.what;
        EXPECT_TRUE(system.terminated.empty()) << c.what;
    }
}

// A holder that cannot be an agent never reaches the system: past the largest PID, or `stop` itself.
TEST(StopCommand, RefusesNumbersThatCannotBeAnAgent) {
    for (pid_t pid : {static_cast<pid_t>(read_pid_max() + 1), std::numeric_limits<pid_t>::max(), ::getpid(), 0, -1}) {
        TempDir dir;
        test::write_file(dir / "pid", "4242\n");
        FakeSystem system;
        system.holder = Ok(held_by(pid));
        const auto run = stop_with(dir / "pid", system);
        EXPECT_EQ(error_of(run),
                  quoted("Refusing to signal PID " + std::to_string(pid) + ": not a valid agent process id"));
        EXPECT_EQ(run.out, sending(4242));
        EXPECT_TRUE(system.identified.empty()) << pid;
        EXPECT_TRUE(system.terminated.empty()) << pid;
    }
}

// What each answer of the system becomes, and the wait: the agent's own shutdown timeout plus 15 s,
// saturating. The lock's holder is the PID file's 4242.
TEST(StopCommand, ReportsTheOutcome) {
    using std::chrono::seconds;
    constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
    const auto gone = Ok(ProcessIdentity::Gone);
    const auto agent = Ok(ProcessIdentity::Agent);
    const auto stopped = Ok(Termination{ProcessIdentity::Agent, true});
    struct Case {
        const char* what;
        const char* timeout_env;
        Result<ProcessIdentity, std::string> identity;
        Result<Termination, std::string> ended;
        seconds limit;  // 0: never signalled
        std::string out;
        std::string error;
        bool freed;  // a second look at the lock, after the holder was gone, finds it free
    };
    const std::string agent_stopped = sending(4242) + "Agent stopped.\n";
    const std::vector<Case> cases = {
        {"stopped", "5", agent, stopped, seconds(20), agent_stopped, "", false},
        {"default timeout", "soon", agent, stopped, seconds(75), agent_stopped, "", false},
        {"still running", "0", agent, Ok(Termination{ProcessIdentity::Agent, false}), seconds(15), sending(4242),
         quoted("Agent (PID 4242) is still shutting down after 15 s"), false},
        {"saturated", "18446744073709551610", agent, Ok(Termination{ProcessIdentity::Agent, false}), seconds(kNoLimit),
         sending(4242), quoted("Agent (PID 4242) is still shutting down after 18446744073709551615 s"), false},
        {"signal failed", "5", agent, Err(std::string("Failed to send SIGTERM")), seconds(20), sending(4242),
         quoted("Failed to send SIGTERM"), false},
        {"foreign", "5", Ok(ProcessIdentity::Foreign), stopped, seconds(0), sending(4242),
         quoted("Process 4242 is not a vyn-agent-cli agent of this user; no signal sent"), false},
        // An agent of this user that does not hold the lock took over the PID the kernel recorded.
        {"agent without the lock", "5", Ok(ProcessIdentity::NotTheHolder), stopped, seconds(0), sending(4242),
         kUnidentified, false},
        {"lookup failed", "5", Err(std::string("Failed to open process 4242")), stopped, seconds(0), sending(4242),
         quoted("Failed to open process 4242"), false},
        // The process changed between the look and the signal: nothing was sent.
        {"foreign at the signal", "5", agent, Ok(Termination{ProcessIdentity::Foreign, false}), seconds(20),
         sending(4242), quoted("Process 4242 is not a vyn-agent-cli agent of this user; no signal sent"), false},
        {"without the lock at the signal", "5", agent, Ok(Termination{ProcessIdentity::NotTheHolder, false}),
         seconds(20), sending(4242), kUnidentified, false},
        {"gone at the signal", "5", agent, Ok(Termination{ProcessIdentity::Gone, true}), seconds(20), agent_stopped, "",
         false},
        // The process the kernel named has ended: the agent just ended, or it passed the lock on.
        {"ended, lock free", "5", gone, stopped, seconds(0), sending(4242) + kStale, "", true},
        {"ended, lock still held", "5", gone, stopped, seconds(0), sending(4242), kUnidentified, false},
    };
    for (const auto& c : cases) {
        test::ScopedEnv timeout("VYN_SHUTDOWN_TIMEOUT_SECS", c.timeout_env);
        TempDir dir;
        const fs::path pid_file = dir / "vyn-agent.pid";
        test::write_file(pid_file, "4242\n");
        FakeSystem system;
        system.holder = Ok(held_by(4242));
        if (c.freed) system.holder_later = Ok(LockHolder{});
        system.identity = c.identity;
        system.ended = c.ended;
        const auto run = stop_with(pid_file, system);
        EXPECT_EQ(error_of(run), fill(c.error, pid_file)) << c.what;
        EXPECT_EQ(run.out, fill(c.out, pid_file)) << c.what;
        EXPECT_EQ(system.identified, std::vector<pid_t>{4242}) << c.what;
        if (c.limit == seconds(0)) {
            EXPECT_TRUE(system.terminated.empty()) << c.what;
        } else {
            ASSERT_EQ(system.terminated.size(), 1u) << c.what;
            EXPECT_EQ(system.terminated[0], std::make_pair(pid_t{4242}, c.limit)) << c.what;
        }
    }
}

// The process signalled is the one the kernel names as the holder of the lock beside the PID file,
// whatever number the PID file holds; the PID file only gives the number of the first line.
TEST(StopCommand, SignalsOnlyTheHolderOfTheLockBesideThePidFile) {
    struct Case {
        const char* what;
        Result<LockHolder, std::string> holder;
        ProcessIdentity identity;
        pid_t signalled;  // 0: nothing signalled
        std::string out, error;
    };
    const std::string stopped = "Agent stopped.\n";
    const std::vector<Case> cases = {
        {"lock free", Ok(LockHolder{}), ProcessIdentity::Agent, 0, sending(4242) + kStale, ""},
        {"held by the agent it names", Ok(held_by(4242)), ProcessIdentity::Agent, 4242, sending(4242) + stopped, ""},
        {"held by another agent", Ok(held_by(5151)), ProcessIdentity::Agent, 5151,
         sending(4242) + "Agent (PID 5151) holds {LOCK}; signalling it instead of PID 4242.\n" + stopped, ""},
        // An operator's `flock`, while the file names the agent of another folder.
        {"held by another process", Ok(held_by(5151)), ProcessIdentity::Foreign, 0, sending(4242),
         quoted("Process 5151 is not a vyn-agent-cli agent of this user; no signal sent")},
        // A holder in another PID namespace, or one that took the lock and passed it on.
        {"held by no process named here", Ok(held_by(std::nullopt)), ProcessIdentity::Agent, 0, sending(4242),
         kUnidentified},
        {"lock cannot be looked at", Err(std::string("Failed to open lock file: denied")),
         ProcessIdentity::Agent, 0, sending(4242), quoted("Failed to open lock file: denied")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path pid_file = dir / "vyn-agent.pid";
        test::write_file(pid_file, "4242\n");
        FakeSystem system;
        system.holder = c.holder;
        system.identity = Ok(c.identity);
        const auto run = stop_with(pid_file, system);
        EXPECT_EQ(error_of(run), fill(c.error, pid_file)) << c.what;
        EXPECT_EQ(run.out, fill(c.out, pid_file)) << c.what;
        EXPECT_EQ(system.looked_at, std::vector<fs::path>{dir / "vyn-agent.lock"}) << c.what;
        if (c.signalled != 0) {
            EXPECT_EQ(system.identified, std::vector<pid_t>{c.signalled}) << c.what;
            ASSERT_EQ(system.terminated.size(), 1u) << c.what;
            EXPECT_EQ(system.terminated[0].first, c.signalled) << c.what;
        } else {
            EXPECT_TRUE(system.terminated.empty()) << c.what;
        }
        EXPECT_EQ(test::read_file(pid_file), "4242\n") << c.what;
    }
}

// Without a PID file, an agent that is still starting is found through the lock it holds. The number
// shown is the holder's, and only for a holder that passed the checks; a held lock whose holder cannot be
// named is refused as with a PID file.
TEST(StopCommand, FindsAStartingAgentThroughItsLock) {
    struct Case {
        const char* what;
        Result<LockHolder, std::string> holder;
        ProcessIdentity identity;
        std::string out, error;
    };
    const std::vector<Case> cases = {
        {"held by an agent", Ok(held_by(4242)), ProcessIdentity::Agent, sending(4242) + "Agent stopped.\n", ""},
        {"held by another process", Ok(held_by(4242)), ProcessIdentity::Foreign, "",
         quoted("Process 4242 is not a vyn-agent-cli agent of this user; no signal sent")},
        {"held by an agent without the lock", Ok(held_by(4242)), ProcessIdentity::NotTheHolder, "", kUnidentified},
        {"holder ended, lock still held", Ok(held_by(4242)), ProcessIdentity::Gone, "", kUnidentified},
        {"held by no valid PID", Ok(held_by(0)), ProcessIdentity::Agent, "",
         quoted("Refusing to signal PID 0: not a valid agent process id")},
        // In another PID namespace.
        {"held by no process named here", Ok(held_by(std::nullopt)), ProcessIdentity::Agent, "", kUnidentified},
        {"lock free", Ok(LockHolder{}), ProcessIdentity::Agent, kNoPidFile, ""},
        {"lock cannot be looked at", Err(std::string("Failed to open lock file")), ProcessIdentity::Agent, kNoPidFile,
         ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path pid_file = dir / "vyn-agent.pid";
        FakeSystem system;
        system.holder = c.holder;
        system.identity = Ok(c.identity);
        const auto run = stop_with(pid_file, system);
        EXPECT_EQ(error_of(run), fill(c.error, pid_file)) << c.what;
        EXPECT_EQ(run.out, fill(c.out, pid_file)) << c.what;
        const bool signalled = c.identity == ProcessIdentity::Agent && c.error.empty() && c.holder && c.holder->held;
        EXPECT_EQ(system.terminated.size(), signalled ? 1u : 0u) << c.what;
    }
}

}  // namespace
}  // namespace vyn::agent
