// Hooks and the child-process runner: how a command starts, the environment a hook sees, exit
// codes (signals included), commands that cannot start, floods of output, no leaked descriptors, and
// a stop request that ends a command with everything it started.
#include "core/hooks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

const Uuid kId = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");

using test::ScopedEnv;

std::map<std::string, std::string> parse_env_dump(const std::string& text) {
    std::map<std::string, std::string> env;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

TEST(HookCommand, BlankPipeOrRedirectBringsInTheShell) {
    struct Case {
        std::string command;
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"backup.sh", "backup.sh", {}},
        {"backup.sh --full", "sh", {"-c", "backup.sh --full"}},
        {"cat x|wc", "sh", {"-c", "cat x|wc"}},
        {"echo done>log.txt", "sh", {"-c", "echo done>log.txt"}},
        {"a\tb", "a\tb", {}},
        {"a;b", "a;b", {}},
        {"a&b", "a&b", {}},
        {"a<b", "a<b", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        auto proc = hook_process_spec(c.command, {});
        EXPECT_EQ(proc.program, c.program) << c.command;
        EXPECT_EQ(proc.args, c.args) << c.command;
        EXPECT_EQ(proc.capture_limit, size_t{1} << 20);
    }
}

TEST(HookEnv, HoldsTheFiveVariables) {
    auto env = build_hook_env(kId, "/data/in.csv", "/backup/in.csv", "completed", 18446744073709551615u);
    EXPECT_EQ(env, (HookEnv{{"VYN_TRANSFER_ID", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                            {"VYN_SOURCE_PATH", "/data/in.csv"},
                            {"VYN_DEST_PATH", "/backup/in.csv"},
                            {"VYN_STATUS", "completed"},
                            {"VYN_BYTES_TRANSFERRED", "18446744073709551615"}}));
}

// Each wrapper runs its own command with its status and byte count on top of the agent's environment;
// a VYN_STATUS of the agent is replaced for the child only.
TEST(HookEnv, EachWrapperShowsItsStatusToTheHook) {
    test::TempDir dir;
    ScopedEnv agent_var("VYN_AGENT_TEST_MARK", "kept");
    ScopedEnv stale("VYN_STATUS", "stale");
    auto dump = [&](const char* name) { return "env > '" + (dir / name).string() + "'"; };
    HookCommands hooks{dump("pre"), dump("post"), dump("fail")};

    EXPECT_EQ(run_pre_transfer_hook(hooks, kId, "/src dir/a.csv", "/dst/a.csv"), HookOutcome::success());
    EXPECT_EQ(run_post_transfer_hook(hooks, kId, "/src dir/a.csv", "/dst/a.csv", 1234), HookOutcome::success());
    EXPECT_EQ(run_on_failure_hook(hooks, kId, "/src dir/a.csv", "/dst/a.csv"), HookOutcome::success());

    struct Want {
        const char* file;
        const char* status;
        const char* bytes;
    };
    for (const auto& w : {Want{"pre", "queued", "0"}, Want{"post", "completed", "1234"}, Want{"fail", "failed", "0"}}) {
        auto env = parse_env_dump(test::read_file(dir / w.file));
        SCOPED_TRACE(w.file);
        EXPECT_EQ(env["VYN_TRANSFER_ID"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        EXPECT_EQ(env["VYN_SOURCE_PATH"], "/src dir/a.csv");
        EXPECT_EQ(env["VYN_DEST_PATH"], "/dst/a.csv");
        EXPECT_EQ(env["VYN_STATUS"], w.status);
        EXPECT_EQ(env["VYN_BYTES_TRANSFERRED"], w.bytes);
        EXPECT_EQ(env["VYN_AGENT_TEST_MARK"], "kept");
        EXPECT_EQ(env["PATH"], std::getenv("PATH"));
    }
    EXPECT_STREQ(std::getenv("VYN_STATUS"), "stale");
}

TEST(Hooks, AbsentCommandRunsNothing) {
    HookCommands none;
    EXPECT_EQ(run_pre_transfer_hook(none, kId, "a", "b"), HookOutcome::success());
    EXPECT_EQ(run_post_transfer_hook(none, kId, "a", "b", 5), HookOutcome::success());
    EXPECT_EQ(run_on_failure_hook(none, kId, "a", "b"), HookOutcome::success());
}

TEST(Hooks, ExitStatusDecidesTheOutcome) {
    struct Case {
        std::string command;
        HookOutcome want;
    };
    const std::vector<Case> cases = {
        {"exit 0", HookOutcome::success()},
        {"exit 3", HookOutcome::non_zero_exit(3)},
        {"exit 255", HookOutcome::non_zero_exit(255)},
        {"true", HookOutcome::success()},
        {"false", HookOutcome::non_zero_exit(1)},
        // Killed by a signal: 128 + the signal number, never success.
        {"kill -KILL $$", HookOutcome::non_zero_exit(137)},
        {"kill -TERM $$", HookOutcome::non_zero_exit(143)},
        {"kill -SEGV $$", HookOutcome::non_zero_exit(139)},
    };
    for (const auto& c : cases) {
        HookCommands hooks{c.command, std::nullopt, std::nullopt};
        EXPECT_EQ(run_pre_transfer_hook(hooks, kId, "a", "b"), c.want) << c.command;
    }
}

TEST(Hooks, CommandThatCannotStartGivesTheOsText) {
    test::TempDir dir;
    for (std::string command : {std::string(""), std::string("no-such-hook-program"), std::string("echo\tdone"),
                                (dir / "missing.sh").string()}) {
        HookCommands hooks{command, std::nullopt, std::nullopt};
        EXPECT_EQ(run_pre_transfer_hook(hooks, kId, "a", "b"), HookOutcome::failed_to_run("No such file or directory"))
            << '"' << command << '"';
    }
    // A file that exists but may not be run.
    test::write_file(dir / "plain.txt", "echo hi\n");
    auto denied = execute_hook((dir / "plain.txt").string(), {});
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "Permission denied");

    // Without sh on the search path, a command with a blank cannot start.
    ScopedEnv path("PATH", dir.path().c_str());
    HookCommands shell{"echo hello world", std::nullopt, std::nullopt};
    EXPECT_EQ(run_pre_transfer_hook(shell, kId, "a", "b").kind, HookOutcome::Kind::FailedToRun);
}

TEST(ExecuteHook, CapturesBothStreamsWithInvalidUtf8Replaced) {
    auto out = execute_hook("printf 'out\\377\\n'; printf 'err\\n' >&2; exit 4", {});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->stdout_text, "out\xEF\xBF\xBD\n");
    EXPECT_EQ(out->stderr_text, "err\n");
    EXPECT_EQ(out->exit_code, 4);

    // A program named without blanks runs directly, with no arguments.
    auto direct = execute_hook("pwd", {});
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_FALSE(direct->stdout_text.empty());
}

// Both streams flooded at once: read together to the end, each kept to 1 MiB.
TEST(ExecuteHook, FloodOfOutputIsReadToTheEndAndCapped) {
    auto out = execute_hook("yes e | head -c 3000000 >&2; yes o | head -c 5000000; exit 2", {});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->exit_code, 2);
    ASSERT_EQ(out->stdout_text.size(), size_t{1} << 20);
    ASSERT_EQ(out->stderr_text.size(), size_t{1} << 20);
    EXPECT_EQ(out->stdout_text.substr(0, 4), "o\no\n");
    EXPECT_EQ(out->stderr_text.substr(0, 4), "e\ne\n");
}

// Descriptors the agent opened without O_CLOEXEC do not reach the hook; its input is /dev/null.
TEST(ExecuteHook, InheritsNoDescriptorsAndReadsDevNull) {
    int leaky = open("/dev/null", O_RDONLY);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(leaky, 0);
    // The trailing "true" keeps the shell from exec'ing ls, so the listing is the shell's own.
    auto out = execute_hook("ls /proc/$$/fd; readlink /proc/$$/fd/0; cat; true", {});
    close(leaky);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->stdout_text, "0\n1\n2\n/dev/null\n");
    EXPECT_EQ(out->exit_code, 0);
}

TEST(RunProcess, PassesArgumentsVerbatimAndReplacesVariables) {
    ScopedEnv mark("VYN_PROCESS_TEST", "agent");
    ProcessSpec proc;
    proc.program = "sh";
    proc.args = {"-c", "printf '%s|' \"$@\" \"$VYN_PROCESS_TEST\" \"$EXTRA\"", "argv0", "a b", "$HOME", "*"};
    proc.env = {{"VYN_PROCESS_TEST", "child"}, {"EXTRA", "x=y"}};
    auto out = run_process(proc);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "a b|$HOME|*|child|x=y|");

    auto env = child_environment({{"VYN_PROCESS_TEST", "child"}});
    EXPECT_EQ(std::count(env.begin(), env.end(), "VYN_PROCESS_TEST=child"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "VYN_PROCESS_TEST=agent"), 0);
}

// True once the process is gone or only a zombie waiting for its (new) parent to reap it.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A stop request ends the command and whatever it started, promptly; a command that ignores SIGTERM
// is killed after the grace, also when it has closed its output.
TEST(ExecuteHook, StopEndsTheCommandAndEverythingItStarted) {
    struct Case {
        const char* what;
        std::string command;
        std::chrono::milliseconds at_least;
    };
    test::TempDir dir;
    const std::string pid_file = (dir / "bg.pid").string();
    const std::vector<Case> cases = {
        {"background child", "sleep 30 & echo $! > " + pid_file + "; wait", std::chrono::milliseconds(0)},
        {"ignores SIGTERM, output closed",
         "trap '' TERM; exec >/dev/null 2>&1; sleep 30 & echo $! > " + pid_file + "; wait", kStopGrace},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(pid_file);
        std::stop_source stop;
        std::jthread stopper([&] {
            for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        auto out = execute_hook(c.command, {}, stop.get_token());
        const auto took = std::chrono::steady_clock::now() - started;
        stopper.join();
        ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
        EXPECT_TRUE(out->stopped) << c.what;
        EXPECT_NE(out->exit_code, 0) << c.what;
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LT(took, c.at_least + std::chrono::seconds(3)) << c.what;
        pid_t background = 0;
        std::ifstream(pid_file) >> background;
        ASSERT_GT(background, 0) << c.what;
        bool gone = false;
        for (int i = 0; i < 200 && !(gone = ended(background)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << c.what << ": background sleep " << background << " still runs";
    }
}

TEST(ExecuteHook, StopBeforeStartRunsNothing) {
    test::TempDir dir;
    std::stop_source stop;
    stop.request_stop();
    const HookCommands hooks{"touch " + (dir / "ran").string(), std::nullopt, std::nullopt};
    EXPECT_EQ(run_pre_transfer_hook(hooks, kId, "a", "b", stop.get_token()), HookOutcome::stopped());
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
}  // namespace vyn
