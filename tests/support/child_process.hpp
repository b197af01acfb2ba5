// Child processes for test servers and tools: spawn, signal, wait, run to completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::test {

inline constexpr std::size_t kMaxProgramInput = 64 * 1024;  // what a pipe holds

// Runs a program to completion; its standard output and error are returned in `output`. Its standard input
// is `input` (at most kMaxProgramInput bytes), or /dev/null when that is empty: a secret given this way
// stays off the command line that other users see. Returns the exit status, or -1 when it could not be
// started or was killed by a signal.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr, std::string_view input = {});

// A long-running child whose output goes to a log file. Killed (SIGKILL) and reaped on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log_file);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True while the child has not exited.
    bool running();
    void signal(int sig) const;
    // Waits up to `limit` for the child to exit: its exit status, or -1 when a signal ended it or the
    // time ran out (the child is then killed).
    int wait_exit(std::chrono::milliseconds limit);
    // The child's peak resident memory in KiB, once wait_exit() has seen it exit; 0 before.
    long peak_memory_kib() const { return peak_memory_kib_; }
    // Signals the child and every process below it (servers fork one process per connection).
    void signal_tree(int sig) const;
    // Kills every process below the child, not the child itself, and waits (up to 10 s) until they have
    // ended: a server's connections are lost while it keeps listening. Returns how many there were.
    std::size_t kill_descendants() const;
    void kill_and_wait();

private:
    pid_t pid_ = -1;
    long peak_memory_kib_ = 0;
};

// Starts a server on a free port of 127.0.0.1, trying other ports when it does not come up (another test
// may have taken the port first). `argv_for` writes the server's configuration for a port and returns its
// command line. Returns a process that is not started() when every attempt failed.
ChildProcess start_on_free_port(const std::function<std::vector<std::string>(unsigned short port)>& argv_for,
                                const std::filesystem::path& log_file, unsigned short& port);

// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// Polls until something accepts TCP connections on 127.0.0.1:port or the time is up.
bool wait_for_port(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vyn::test
