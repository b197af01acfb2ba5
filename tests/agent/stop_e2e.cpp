// `stop` through the real binary. Every run happens inside a PID namespace of its own (sh as its PID 1,
// /proc mounted for it), so whatever PID the command reads can only name a process of that namespace,
// and everything the test started there ends with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/throttled_job.hpp"
#include "common/fd.hpp"
#include "config/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The start of the two-folder scripts: $X and $Y run a command for folder x or y; y's agent is started in
// the background (its PID in $y and y.pid) and waited for (bounded) until it has written its PID file.
constexpr const char* kStartAgentY = R"sh(X="env XDG_CONFIG_HOME=$HOME/x" Y="env XDG_CONFIG_HOME=$HOME/y"
$Y "$BIN" start >y.log 2>&1 &
y=$!
echo $y >y.pid
i=0; while [ ! -s y/vyn-agent/vyn-agent.pid ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
)sh";

// The agent's log shows exactly one SIGTERM: it was signalled once, by its own stop.
void expect_one_sigterm(const std::string& log) {
    const std::string received = "INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown";
    const auto first = log.find(received);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(received, first + 1), std::string::npos) << log;
}

// A /proc of the namespace's own. Not `unshare --mount-proc`: it makes "/" private first, which fails
// where "/" is no mount point (a chroot). Only /proc is made private, so the new mount stays in the
// namespace.
constexpr const char* kMountProc = "mount --make-rprivate /proc && mount -t proc proc /proc || exit 98\n";

// Shell functions for the scripts: `stop T` runs the command (as $AS when set) with
// VYN_SHUTDOWN_TIMEOUT_SECS=T and keeps its output and status in stop.out, stop.err and stop.rc; `wait_for_file F`
// waits (bounded) until F exists; `wait_for_lock F` waits (bounded) until someone holds F.
// `locked keep|pass CMD... &` runs CMD in the background with the lock beside $PF taken by its own process, as an
// agent takes it, and its PID written there; with `pass`, it first hands the lock to a `sleep` it starts and lets go
// of its own descriptor, while the kernel still records it as the one that took the lock. The file is readable by
// all, so that another user's `stop` gets as far as the process checks.
constexpr const char* kPrelude = R"sh(cd "$HOME" || exit 99
stop() { VYN_SHUTDOWN_TIMEOUT_SECS=$1 $AS "$BIN" stop --pid-file "$PF" >stop.out 2>stop.err; echo $? >stop.rc; }
wait_for_file() { i=0; while [ ! -e "$1" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; }
wait_for_lock() { i=0; while flock -n "$1" true && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; }
locked() { mode=$1; shift; exec python3 -c 'import fcntl, os, sys
fd = os.open(sys.argv[2], os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
os.ftruncate(fd, 0)
os.write(fd, b"%d\n" % os.getpid())
os.set_inheritable(fd, True)
if sys.argv[1] == "pass":
    if os.fork() == 0:
        os.execvp("sleep", ["sleep", "30"])
    os.close(fd)
os.execv(sys.argv[3], sys.argv[3:])' "$mode" "${PF%/*}/vyn-agent.lock" "$@"; }
)sh";

// Runs `script` with a minimal environment: HOME and XDG_CONFIG_HOME are `home`, BIN the binary, PF
// home/vyn-agent.pid. The namespace's exit status, or -1.
int in_pid_namespace(const TempDir& home, const std::string& script) {
    std::string output;
    const int status = test::run_program(
        {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
         "NO_COLOR=1", std::string("BIN=") + VYN_CLI_BINARY, "PF=" + (home / "vyn-agent.pid").string(), "unshare",
         "--pid", "--fork", "--mount", "--propagation", "unchanged", "sh", "-c",
         std::string(kMountProc) + kPrelude + script},
        &output);
    EXPECT_EQ(output, "") << script;
    return status;
}

// `text` with {PF}, {LOCK} (the lock file beside {PF}) and {PID} filled in.
std::string fill(std::string text, const std::string& pf, const std::string& pid) {
    const std::string lock = fs::path(pf).parent_path() / "vyn-agent.lock";
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{PF}", pf}, {"{LOCK}", lock}, {"{PID}", pid}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

std::string trimmed_file(const fs::path& path) {
    std::string text = test::read_file(path);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// An API key and the dashboard's URL, no agent identity yet, for an agent whose configuration folder is
// `config_home`.
void write_agent_config(const fs::path& config_home, const std::string& dashboard_url) {
    AgentConfig config = AgentConfig::defaults();
    config.dashboard_url = dashboard_url;
    config.api_key = "vyn_lk_0123456789abcdef";
    fs::create_directories(config_home / "vyn-agent");
    ASSERT_TRUE(config.save(config_home / "vyn-agent/config.toml").ok());
}

// Registration answered after 3 s, so that a `stop` reaches the agent while it still registers.
void registers_slowly(test::StandInDashboard& dash, const std::string& agent_id, const std::string& key) {
    dash.reply_with([agent_id, key](const test::RecordedRequest& r) {
        if (r.path != "/api/agents/register") return test::StandInReply::with(200, R"({"success":true})");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return test::registered_reply(agent_id, key);
    });
}

const std::string kSending = "Sending graceful shutdown signal to agent (PID {PID})...\n";

// The `flock` command holding the lock beside $PF while it runs `sleep`, named in the lock and PID files.
constexpr const char* kHeldByFlock = R"(flock vyn-agent.lock sleep 30 & echo $! >target; echo $! >"$PF"
wait_for_lock vyn-agent.lock; echo $! >vyn-agent.lock)";

// A `sleep` holding the lock through the descriptor it inherits from the shell, which let go of its own;
// the `flock` command that took the lock has ended. Named in the lock and PID files.
constexpr const char* kPassedOn = R"(exec 9>vyn-agent.lock && flock -x 9 || exit 97
sleep 30 & echo $! >target; echo $! >"$PF"; echo $! >&9; exec 9>&-)";

TEST(Stop, ReadsTheFileAndSignalsNothingButAnAgent) {
    struct Case {
        const char* what;
        std::string setup;  // writes the PID file; a process it names goes into `target`
        int status;
        std::string out, err;
        bool held_outside = false;  // the lock held by this test's process, which the namespace cannot name
    };
    const std::string unidentified = "Error: \"The process holding {LOCK} cannot be identified; no signal sent\"\n";
    const std::string foreign = "Error: \"Process {PID} is not a vyn-agent-cli agent of this user; no signal sent\"\n";
    const std::vector<Case> cases = {
        {"no file", "", 0, "No PID file found at {PF}\nAgent may not be running or was started without PID tracking.\n",
         ""},
        {"bad contents", R"(printf %s -17 >"$PF")", 1, "",
         "Error: \"Invalid PID in file: invalid digit found in string\"\n"},
        // Nothing runs in the fresh namespace but the script and the command, and no one holds the lock.
        {"stale", R"(echo 4000 >target; echo 4000 >"$PF")", 0,
         kSending + "No agent holds {LOCK}; the PID file {PF} is stale.\n", ""},
        // A process that is no agent holds the lock and names itself there.
        {"foreign", kHeldByFlock, 1, kSending, foreign},
        {"foreign, no PID file", kHeldByFlock + std::string("\nrm \"$PF\""), 1, "", foreign},
        // The kernel names the process that took the lock; it has ended, and its PID means nothing here.
        {"passed on", kPassedOn, 1, kSending, unidentified},
        {"held outside the namespace", R"(echo 4000 >"$PF")", 1,
         "Sending graceful shutdown signal to agent (PID 4000)...\n", unidentified, true},
        {"held outside the namespace, no PID file", "", 1, "", unidentified, true},
    };
    for (const auto& c : cases) {
        TempDir home;
        UniqueFd outside;
        if (c.held_outside) {
            outside = UniqueFd(::open((home / "vyn-agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(outside && ::flock(outside.get(), LOCK_EX | LOCK_NB) == 0) << c.what;
        }
        const std::string script = c.setup + "\nif [ -e \"$PF\" ]; then echo >had_pid_file; fi\nstop 0\n" +
                                   "if [ -s target ] && kill -0 \"$(cat target)\" 2>/dev/null; then echo >alive; fi\n";
        ASSERT_EQ(in_pid_namespace(home, script), 0) << c.what;
        const std::string pf = (home / "vyn-agent.pid").string();
        const std::string pid = fs::exists(home / "target") ? trimmed_file(home / "target") : "";
        EXPECT_EQ(trimmed_file(home / "stop.rc"), std::to_string(c.status)) << c.what;
        EXPECT_EQ(test::read_file(home / "stop.out"), fill(c.out, pf, pid)) << c.what;
        EXPECT_EQ(test::read_file(home / "stop.err"), fill(c.err, pf, pid)) << c.what;
        // The file stays as it was, and a foreign process is left running.
        EXPECT_EQ(fs::exists(pf), fs::exists(home / "had_pid_file")) << c.what;
        EXPECT_EQ(fs::exists(home / "alive"), c.status == 1 && !pid.empty()) << c.what;
    }
}

// A running vyn-agent-cli (a `jobs run-now` whose pre-transfer hook keeps it busy until a signal ends the
// run) is stopped and waited for. One held by SIGSTOP cannot act on the signal: `stop` gives up after the shutdown
// timeout plus 15 s, and the signal it sent still ends the process once it runs again. Another user's agent (root's,
// for a `stop` run as nobody), and one that the kernel names for a lock it no longer holds, are left alone.
TEST(Stop, StopsARunningAgentAndWaitsForIt) {
    struct Case {
        const char* what;
        const char* lock;     // `locked`'s mode
        const char* hold;     // shell commands on $agent before `stop`
        const char* timeout;  // VYN_SHUTDOWN_TIMEOUT_SECS of `stop`
        const char* release;  // after `stop`
        int status;
        std::string out, err;
        std::chrono::seconds min_wait, max_wait;
    };
    using std::chrono::seconds;
    const std::vector<Case> cases = {
        {"ends on SIGTERM", "keep", "", "5", "", 0, kSending + "Agent stopped.\n", "", seconds(0), seconds(10)},
        {"held by SIGSTOP", "keep", "kill -STOP $agent", "0", "kill -CONT $agent", 1, kSending,
         "Error: \"Agent (PID {PID}) is still shutting down after 15 s\"\n", seconds(15), seconds(30)},
        // The test then ends the agent itself.
        {"another user's agent", "keep", "chmod 755 .; AS='setpriv --reuid=65534 --regid=65534 --clear-groups'", "5",
         "kill $agent", 1, kSending,
         "Error: \"Process {PID} is not a vyn-agent-cli agent of this user; no signal sent\"\n", seconds(0),
         seconds(10)},
        {"lock passed on", "pass", "", "5", "kill $agent", 1, kSending,
         "Error: \"The process holding {LOCK} cannot be identified; no signal sent\"\n", seconds(0), seconds(10)},
    };
    for (const auto& c : cases) {
        TempDir home;
        // The hook outlasts every row: the run cannot end before the test signals it.
        const std::string id =
            test::throttled_job(home, JobHooks{"touch hook-started; sleep 120", std::nullopt, std::nullopt});
        ASSERT_FALSE(id.empty()) << c.what;
        // The run holds the lock beside $PF and names itself there, as a running agent does.
        const std::string script = std::string("locked ") + c.lock + " \"$BIN\" jobs run-now --id " + id +
                                   " >run.log 2>&1 &\nagent=$!\n" +
                                   "echo $agent >target\nwait_for_file hook-started\n" + c.hold +
                                   "\necho $agent >\"$PF\"\n" + "date +%s%3N >stop.start\nstop " + c.timeout +
                                   "\ndate +%s%3N >stop.end\n" + c.release + "\nwait $agent\necho $? >agent.rc\n";
        ASSERT_EQ(in_pid_namespace(home, script), 0) << c.what;
        const std::string pid = trimmed_file(home / "target");
        EXPECT_EQ(trimmed_file(home / "stop.rc"), std::to_string(c.status)) << c.what;
        const std::string pf = (home / "vyn-agent.pid").string();
        EXPECT_EQ(test::read_file(home / "stop.out"), fill(c.out, pf, pid)) << c.what;
        EXPECT_EQ(test::read_file(home / "stop.err"), fill(c.err, pf, pid)) << c.what;
        const std::chrono::milliseconds waited(std::stoll(trimmed_file(home / "stop.end")) -
                                               std::stoll(trimmed_file(home / "stop.start")));
        EXPECT_GE(waited, c.min_wait) << c.what;
        EXPECT_LE(waited, c.max_wait) << c.what;
        // The agent acted on the SIGTERM: its hook was ended and the run cancelled.
        EXPECT_EQ(trimmed_file(home / "agent.rc"), "1") << c.what;
        const std::string log = test::read_file(home / "run.log");
        EXPECT_NE(log.find("Job failed: Transfer cancelled\n"), std::string::npos) << c.what << "\n" << log;
    }
}

// `stop` without options finds a running `start` through the default PID file; the agent shuts down
// as on SIGTERM and removes the file.
TEST(Stop, StopsAStartedAgentThroughTheDefaultPidFile) {
    TempDir home;
    write_agent_config(home.path(), "http://127.0.0.1:" + std::to_string(test::closed_port()));
    const std::string script = R"sh("$BIN" start >agent.log 2>&1 &
agent=$!
echo $agent >target
i=0; while [ ! -s vyn-agent/vyn-agent.pid ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
"$BIN" stop >stop.out 2>stop.err; echo $? >stop.rc
wait $agent; echo $? >agent.rc
)sh";
    ASSERT_EQ(in_pid_namespace(home, script), 0);
    const std::string pid = trimmed_file(home / "target");
    EXPECT_EQ(trimmed_file(home / "stop.rc"), "0");
    EXPECT_EQ(test::read_file(home / "stop.out"), fill(kSending, "", pid) + "Agent stopped.\n");
    EXPECT_EQ(test::read_file(home / "stop.err"), "");
    EXPECT_EQ(trimmed_file(home / "agent.rc"), "0");
    const std::string log = test::read_file(home / "agent.log");
    EXPECT_NE(log.find("INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("\nAgent stopped.\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home / "vyn-agent/vyn-agent.pid"));
}

// `stop` while `start` still waits for the dashboard's registration reply, before its PID file exists:
// the agent is found through its lock file, finishes starting, shuts down as on SIGTERM and exits 0.
TEST(Stop, StopsAnAgentThatIsStillRegistering) {
    TempDir home;
    test::StandInDashboard dash;
    registers_slowly(dash, "agent-7", "k-7");
    write_agent_config(home.path(), dash.url());
    const std::string script = R"sh("$BIN" start >agent.log 2>&1 &
agent=$!
echo $agent >target
i=0; while ! grep -qx "$agent" vyn-agent/vyn-agent.lock 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
if [ -e vyn-agent/vyn-agent.pid ]; then echo >pid_file_seen; fi
"$BIN" stop >stop.out 2>stop.err; echo $? >stop.rc
(sleep 30; kill -KILL $agent) 2>/dev/null &
wait $agent; echo $? >agent.rc
)sh";
    ASSERT_EQ(in_pid_namespace(home, script), 0);
    const std::string pid = trimmed_file(home / "target");
    EXPECT_FALSE(fs::exists(home / "pid_file_seen"));
    EXPECT_EQ(trimmed_file(home / "stop.rc"), "0");
    EXPECT_EQ(test::read_file(home / "stop.out"), fill(kSending, "", pid) + "Agent stopped.\n");
    EXPECT_EQ(test::read_file(home / "stop.err"), "");
    EXPECT_EQ(trimmed_file(home / "agent.rc"), "0");
    const std::string log = test::read_file(home / "agent.log");
    const auto registered = log.find("INFO vyn_agent_cli: Agent registered: agent_id=agent-7");
    const auto received = log.find("INFO vyn_agent_cli: Received SIGTERM, initiating graceful shutdown");
    ASSERT_NE(registered, std::string::npos) << log;
    ASSERT_NE(received, std::string::npos) << log;
    EXPECT_LT(registered, received) << log;
    EXPECT_NE(log.find("\nAgent stopped.\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home / "vyn-agent/vyn-agent.pid"));
}

// Two agents of one user, in folders x and y. A PID file left in x by an agent that died names y's
// running agent; `stop` for x (no lock file, a lock file left free, or through --pid-file from y's
// environment) shows that number, signals nothing and y runs on. x's own agent, started while y runs and
// still registering (the stale file still in place), is the one `stop` for x ends, and it says so.
TEST(Stop, StaleFileOfOneFolderNeverStopsTheAgentOfAnother) {
    TempDir home;
    test::StandInDashboard dash;
    registers_slowly(dash, "agent-x", "k-x");
    write_agent_config(home / "x", dash.url());
    write_agent_config(home / "y", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    const std::string script = std::string(kStartAgentY) + R"sh(XPF=x/vyn-agent/vyn-agent.pid
echo $y >$XPF
$X "$BIN" stop >stop1.out 2>stop1.err; echo $? >stop1.rc
echo $y >x/vyn-agent/vyn-agent.lock
$X "$BIN" stop >stop2.out 2>stop2.err; echo $? >stop2.rc
$Y "$BIN" stop --pid-file "$HOME/$XPF" >stop3.out 2>stop3.err; echo $? >stop3.rc
$X "$BIN" start >x.log 2>&1 &
x=$!
echo $x >x.pid
i=0; while ! grep -qx "$x" x/vyn-agent/vyn-agent.lock 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
if grep -qx "$y" $XPF; then echo >stale_while_registering; fi
$X "$BIN" stop >stop4.out 2>stop4.err; echo $? >stop4.rc
(sleep 30; kill -KILL $x) 2>/dev/null &
wait $x; echo $? >x.rc
if kill -0 $y 2>/dev/null; then echo >y_alive; fi
$Y "$BIN" stop >stop5.out 2>stop5.err; echo $? >stop5.rc
wait $y; echo $? >y.rc
)sh";
    ASSERT_EQ(in_pid_namespace(home, script), 0);
    const std::string x_pid = trimmed_file(home / "x.pid");
    const std::string y_pid = trimmed_file(home / "y.pid");
    const std::string x_pf = (home / "x/vyn-agent/vyn-agent.pid").string();
    const std::string stale = fill(kSending + "No agent holds {LOCK}; the PID file {PF} is stale.\n", x_pf, y_pid);
    for (const char* n : {"1", "2", "3"}) {
        const std::string stop = std::string("stop") + n;
        EXPECT_EQ(trimmed_file(home / (stop + ".rc")), "0") << stop;
        EXPECT_EQ(test::read_file(home / (stop + ".err")), "") << stop;
    }
    for (const char* out : {"stop1.out", "stop2.out", "stop3.out"}) {
        EXPECT_EQ(test::read_file(home / out), stale) << out;
    }
    EXPECT_TRUE(fs::exists(home / "stale_while_registering"));
    EXPECT_EQ(trimmed_file(home / "stop4.rc"), "0");
    EXPECT_EQ(test::read_file(home / "stop4.out"),
              fill(kSending, "", y_pid) +
                  fill("Agent (PID {PID}) holds {LOCK}; signalling it instead of PID ", x_pf, x_pid) + y_pid +
                  ".\nAgent stopped.\n");
    EXPECT_EQ(test::read_file(home / "stop4.err"), "");
    EXPECT_EQ(trimmed_file(home / "x.rc"), "0");
    EXPECT_TRUE(fs::exists(home / "y_alive"));
    // y ends once, on the last stop, as usual.
    expect_one_sigterm(test::read_file(home / "y.log"));
    EXPECT_EQ(test::read_file(home / "stop5.out"), fill(kSending, "", y_pid) + "Agent stopped.\n");
    EXPECT_EQ(trimmed_file(home / "y.rc"), "0");
    const std::string x_log = test::read_file(home / "x.log");
    EXPECT_NE(x_log.find("INFO vyn_agent_cli: Agent registered: agent_id=agent-x"), std::string::npos) << x_log;
    EXPECT_NE(x_log.find("\nAgent stopped.\n"), std::string::npos) << x_log;
}

// An operator's `flock` holds x's lock file while the bytes in it, and x's PID file, name y's running agent
// (left there by an earlier agent of x whose PID y has now, or written by anyone who can write the file).
// `stop` for x, with and without that PID file, refuses with the number of the lock's real holder, and y
// runs on.
TEST(Stop, NumbersInTheFilesNeverChooseTheProcess) {
    TempDir home;
    write_agent_config(home / "x", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    write_agent_config(home / "y", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    const std::string script = std::string(kStartAgentY) + R"sh(XLOCK=x/vyn-agent/vyn-agent.lock
flock $XLOCK sleep 100 &
echo $! >holder.pid
wait_for_lock $XLOCK
echo $y >$XLOCK
$X "$BIN" stop >stop1.out 2>stop1.err; echo $? >stop1.rc
echo $y >x/vyn-agent/vyn-agent.pid
$X "$BIN" stop >stop2.out 2>stop2.err; echo $? >stop2.rc
if kill -0 $y 2>/dev/null; then echo >y_alive; fi
$Y "$BIN" stop >stop3.out 2>stop3.err; echo $? >stop3.rc
wait $y; echo $? >y.rc
)sh";
    ASSERT_EQ(in_pid_namespace(home, script), 0);
    const std::string holder = trimmed_file(home / "holder.pid");
    const std::string y_pid = trimmed_file(home / "y.pid");
    const std::string refusal =
        "Error: \"Process " + holder + " is not a vyn-agent-cli agent of this user; no signal sent\"\n";
    // Without a PID file nothing is shown before the refusal; with one, the file's number.
    EXPECT_EQ(test::read_file(home / "stop1.out"), "");
    EXPECT_EQ(test::read_file(home / "stop2.out"), fill(kSending, "", y_pid));
    for (const char* n : {"1", "2"}) {
        const std::string stop = std::string("stop") + n;
        EXPECT_EQ(trimmed_file(home / (stop + ".rc")), "1") << stop;
        EXPECT_EQ(test::read_file(home / (stop + ".err")), refusal) << stop;
    }
    EXPECT_TRUE(fs::exists(home / "y_alive"));
    expect_one_sigterm(test::read_file(home / "y.log"));
    EXPECT_EQ(test::read_file(home / "stop3.out"), fill(kSending, "", y_pid) + "Agent stopped.\n");
    EXPECT_EQ(trimmed_file(home / "y.rc"), "0");
}

}  // namespace
}  // namespace vyn
