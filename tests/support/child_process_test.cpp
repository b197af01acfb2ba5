#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace vyn::test {
namespace {

using namespace std::chrono_literals;

// Ignores and blocks signals in this thread, as the stand-in dashboard and the agent's own code do, and
// puts them back afterwards.
class ChangedSignals {
public:
    ChangedSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (int i = 0; i < kIgnored; ++i) ::sigaction(kIgnore[i], &ignore, &old_actions_[i]);
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGPIPE, SIGUSR1, SIGTERM}) sigaddset(&block, sig);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    }
    ~ChangedSignals() {
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        for (int i = 0; i < kIgnored; ++i) ::sigaction(kIgnore[i], &old_actions_[i], nullptr);
    }
    ChangedSignals(const ChangedSignals&) = delete;
    ChangedSignals& operator=(const ChangedSignals&) = delete;

private:
    static constexpr int kIgnored = 3;
    static constexpr int kIgnore[kIgnored] = {SIGPIPE, SIGXFSZ, SIGHUP};
    struct sigaction old_actions_[kIgnored] {};
    sigset_t old_mask_{};
};

// The shell reads its own status: a child it waits for would race the shell's blocking of signals
// around its wait.
constexpr const char* kReportSignals =
    "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; esac; "
    "done < /proc/$$/status";

// A program a test starts must not inherit what the test process ignores or blocks: a test of a program
// that forgets to ignore SIGPIPE itself would otherwise pass.
TEST(ChildProcessSupport, ProgramsStartWithDefaultSignalsAndAnEmptyMask) {
    const TempDir dir;
    const std::vector<std::string> argv = {"/bin/sh", "-c", kReportSignals};
    const struct {
        const char* name;
        std::function<std::string()> report;
    } starters[] = {
        {"run_program",
         [&] {
             std::string out;
             EXPECT_EQ(run_program(argv, &out), 0) << out;
             return out;
         }},
        {"ChildProcess",
         [&] {
             ChildProcess child(argv, dir / "report.log");
             EXPECT_EQ(child.wait_exit(10s), 0);
             return read_file(dir / "report.log");
         }},
    };
    // "SigBlk:\t<hex mask>\n", bit n-1 for signal n.
    auto mask = [](const std::string& text, const std::string& name) {
        const auto at = text.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    // glibc's own two signals (32 and 33) start ignored in any program it spawns.
    constexpr unsigned long long kStandardSignals = (1ull << 31) - 1;
    const ChangedSignals changed;
    for (const auto& s : starters) {
        const std::string text = s.report();
        EXPECT_EQ(mask(text, "SigBlk"), 0u) << s.name << "\n" << text;
        EXPECT_EQ(mask(text, "SigIgn") & kStandardSignals, 0u) << s.name << "\n" << text;
    }
}

}  // namespace
}  // namespace vyn::test
