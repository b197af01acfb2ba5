// A job's shell hooks: one command run as a child process with the transfer described in five
// environment variables, awaited to its end. Writes no log line; the executor reacts to the outcome.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "core/process.hpp"

namespace vyn {

// At most this much of each output stream is kept; the rest is read and dropped.
inline constexpr size_t kHookCaptureLimit = size_t{1} << 20;

struct HookOutput {
    std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
    std::string stderr_text;
    int32_t exit_code = 0;  // a hook ended by a signal reports 128 + the signal number
    bool stopped = false;   // a stop request ended it (or came before it started)
};

using HookEnv = std::map<std::string, std::string>;

// The commands of one transfer's hooks; an absent one is not run.
struct HookCommands {
    std::optional<std::string> pre_transfer;
    std::optional<std::string> post_transfer;
    std::optional<std::string> on_failure;
    bool operator==(const HookCommands&) const = default;
};

struct HookOutcome {
    // Stopped: a stop request ended the command (or came before it started).
    enum class Kind { Success, NonZeroExit, FailedToRun, Stopped };
    Kind kind = Kind::Success;
    int32_t exit_code = 0;  // NonZeroExit
    std::string error;      // FailedToRun: the OS error text

    static HookOutcome success() { return {}; }
    static HookOutcome non_zero_exit(int32_t code) { return {Kind::NonZeroExit, code, {}}; }
    static HookOutcome failed_to_run(std::string error) { return {Kind::FailedToRun, 0, std::move(error)}; }
    static HookOutcome stopped() { return {Kind::Stopped, 0, {}}; }
    bool operator==(const HookOutcome&) const = default;
};

// VYN_TRANSFER_ID, VYN_SOURCE_PATH, VYN_DEST_PATH, VYN_STATUS and VYN_BYTES_TRANSFERRED.
HookEnv build_hook_env(const Uuid& transfer_id, std::string_view source, std::string_view destination,
                       std::string_view status, uint64_t bytes);

// How a command starts: a text holding a blank, "|" or ">" goes to `sh -c`; any other text is one
// program name started without arguments (not split or quoted).
ProcessSpec hook_process_spec(const std::string& command, const HookEnv& env);

// Runs the command to its end, with no time limit but `stop` (which ends the command and all it
// started); fails with the OS error text when it cannot be started or waited for.
Result<HookOutput, std::string> execute_hook(const std::string& command, const HookEnv& env, std::stop_token stop = {});

// Absent command: success without running anything.
HookOutcome run_pre_transfer_hook(const HookCommands& hooks, const Uuid& transfer_id, std::string_view source,
                                  std::string_view destination, std::stop_token stop = {});
HookOutcome run_post_transfer_hook(const HookCommands& hooks, const Uuid& transfer_id, std::string_view source,
                                   std::string_view destination, uint64_t bytes, std::stop_token stop = {});
HookOutcome run_on_failure_hook(const HookCommands& hooks, const Uuid& transfer_id, std::string_view source,
                                std::string_view destination, std::stop_token stop = {});

}  // namespace vyn
