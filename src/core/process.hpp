// Runs one child process to its end: standard input from /dev/null, standard output and standard
// error captured together through pipes, none of the agent's other descriptors inherited.
// Used for hook commands and for systemctl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
};

// Waits for the child with no time limit. Fails with the OS error text when the program cannot be
// started or the wait fails.
Result<ProcessOutput, std::string> run_process(const ProcessSpec& proc);

// The environment a child gets: the agent's own with `overrides` added or replacing.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

}  // namespace vyn
