#include "common/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/paths.hpp"

namespace vyn::signals {
namespace {

// Exit status of a process ended by a second SIGINT, as a shell reports an interrupted command.
constexpr int kInterruptedStatus = 128 + SIGINT;

std::stop_source& source() {
    static std::stop_source s;
    return s;
}

std::atomic<int> first{0};

std::mutex install_mu;
std::optional<std::string> install_outcome;  // nullopt: never installed; "" installed

void watch(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        int none = 0;
        if (first.compare_exchange_strong(none, sig)) {
            source().request_stop();
            continue;
        }
        // The user asked twice: do not wait for the cleanup any longer.
        if (sig == SIGINT) ::_exit(kInterruptedStatus);
    }
}

}  // namespace

static Result<void, std::string> install_watcher() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return Err(os_error_text(rc));
    (void)source();
    // Detached: the process ends through _Exit, never by joining its threads.
    try {
        std::thread(watch, set).detach();
    } catch (const std::system_error& e) {
        // Without a watcher the signals must keep their default actions.
        (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return Err(std::string(e.what()));
    }
    // Children start with default dispositions again (the process runner resets them).
    for (int ignored : {SIGUSR1, SIGUSR2, SIGALRM}) ::signal(ignored, SIG_IGN);
    return ok();
}

Result<void, std::string> install() {
    auto installed = install_watcher();
    std::lock_guard lock(install_mu);
    install_outcome = installed ? std::string() : installed.error();
    return installed;
}

Result<StopSignal, std::string> wait_for_signal() {
    {
        std::lock_guard lock(install_mu);
        if (!install_outcome) return Err(std::string("the signal handler is not installed"));
        if (!install_outcome->empty()) return Err(*install_outcome);
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto stop = stop_token();
    cv.wait(lock, stop, [] { return false; });
    return first_signal();
}

std::stop_token stop_token() {
    return source().get_token();
}

StopSignal first_signal() {
    switch (first.load()) {
        case SIGINT: return StopSignal::Interrupt;
        case SIGTERM: return StopSignal::Terminate;
        case SIGHUP: return StopSignal::Hangup;
        default: return StopSignal::None;
    }
}

const char* signal_name(StopSignal signal) {
    switch (signal) {
        case StopSignal::Interrupt: return "SIGINT (Ctrl+C)";
        case StopSignal::Terminate: return "SIGTERM";
        case StopSignal::Hangup: return "SIGHUP";
        case StopSignal::None: break;
    }
    return "no signal";
}

}  // namespace vyn::signals
