/*
 * Runs a transfer's configured commands as child processes and turns each result into a
 * HookOutcome. The three public runners differ in the command they pick and the status and byte
 * count they pass; run_hook does the rest. It builds the environment, has execute_hook start the
 * process and wait for it, then sorts the result into stopped, failed to run, non-zero exit or
 * success. No state is kept between calls.
 */
#include "core/hooks.hpp"

#include "common/text.hpp"

namespace vyn {

namespace {

HookOutcome run_hook(const std::optional<std::string>& command, const Uuid& transfer_id, std::string_view source,
                     std::string_view destination, std::string_view status, uint64_t bytes, std::stop_token stop) {
    if (!command) return HookOutcome::success();
    auto output = execute_hook(*command, build_hook_env(transfer_id, source, destination, status, bytes), stop);
    if (!output) return HookOutcome::failed_to_run(std::move(output).error());
    // Must come before the exit code check: a command ended by a stop request can also carry a
    // non-zero code, and would then be reported as a failure of its own.
    if (output->stopped) return HookOutcome::stopped();
    if (output->exit_code != 0) return HookOutcome::non_zero_exit(output->exit_code);
    return HookOutcome::success();
}

}  // namespace

HookEnv build_hook_env(const Uuid& transfer_id, std::string_view source, std::string_view destination,
                       std::string_view status, uint64_t bytes) {
    return {
        {"VYN_TRANSFER_ID", transfer_id.to_string()},     {"VYN_SOURCE_PATH", std::string(source)},
        {"VYN_DEST_PATH", std::string(destination)},      {"VYN_STATUS", std::string(status)},
        {"VYN_BYTES_TRANSFERRED", std::to_string(bytes)},
    };
}

ProcessSpec hook_process_spec(const std::string& command, const HookEnv& env) {
    ProcessSpec proc;
    // One of the three characters is enough: "notify.sh done" becomes sh -c "notify.sh done",
    // while "notify.sh" is started directly, with no shell to expand anything in it.
    if (command.find_first_of(" |>") != std::string::npos) {
        proc.program = "sh";
        proc.args = {"-c", command};
    } else {
        proc.program = command;
    }
    proc.env = env;
    proc.capture_limit = kHookCaptureLimit;
    return proc;
}

Result<HookOutput, std::string> execute_hook(const std::string& command, const HookEnv& env, std::stop_token stop) {
    auto result = run_process(hook_process_spec(command, env), stop);
    // An error here means there is no exit code to report; a command that ran and failed still
    // comes back as a HookOutput.
    if (!result) return Err(std::move(result).error());
    return HookOutput{utf8_lossy(result->out), utf8_lossy(result->err), result->exit_code, result->stopped};
}

HookOutcome run_pre_transfer_hook(const HookCommands& hooks, const Uuid& transfer_id, std::string_view source,
                                  std::string_view destination, std::stop_token stop) {
    return run_hook(hooks.pre_transfer, transfer_id, source, destination, "queued", 0, stop);
}

HookOutcome run_post_transfer_hook(const HookCommands& hooks, const Uuid& transfer_id, std::string_view source,
                                   std::string_view destination, uint64_t bytes, std::stop_token stop) {
    return run_hook(hooks.post_transfer, transfer_id, source, destination, "completed", bytes, stop);
}

HookOutcome run_on_failure_hook(const HookCommands& hooks, const Uuid& transfer_id, std::string_view source,
                                std::string_view destination, std::stop_token stop) {
    return run_hook(hooks.on_failure, transfer_id, source, destination, "failed", 0, stop);
}

}  // namespace vyn
