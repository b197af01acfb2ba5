// Runs one child process to its end: standard input from /dev/null, standard output and standard
// error captured apart through two pipes read side by side (so neither fills and blocks the child),
// none of the agent's other descriptors inherited; a stop request ends the child and everything it
// started. Used for hook commands and for systemctl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vyn {

struct ProcessSpec {
    std::string program;            // looked up on PATH unless it holds a "/"
    std::vector<std::string> args;  // arguments after the program name
    // Added to the agent's environment, replacing variables of the same name.
    std::map<std::string, std::string> env;
    // Bytes kept of each stream; the rest is still read, so the child never blocks on a full pipe.
    size_t capture_limit = SIZE_MAX;
};

struct ProcessOutput {
    std::string out;  // raw bytes of standard output
    std::string err;  // raw bytes of standard error
    // The exit status 0-255; a child ended by a signal reports 128 + the signal number.
    int32_t exit_code = 0;
    // A stop request ended the child (or came before it was started: then nothing ran).
    bool stopped = false;
};

// How long a stopped child's process group has after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// Waits for the child with no time limit but `stop`. A child that can be stopped runs in a process
// group of its own (so `sh -c` and whatever it starts go too, and a terminal's Ctrl+C reaches only
// us): on a stop request the group gets SIGTERM, then SIGKILL after kStopGrace, and the child is
// reaped. Fails with the OS error text when the program cannot be started or the wait fails.
Result<ProcessOutput, std::string> run_process(const ProcessSpec& proc, std::stop_token stop = {});

// The environment a child gets: the agent's own with `overrides` added or replacing.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

}  // namespace vyn
