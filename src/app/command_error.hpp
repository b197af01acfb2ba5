// The error value of a failed command and its debug rendering, printed after "Error: ".
#pragma once

#include <string>

#include "common/file_text.hpp"
#include "config/agent_config.hpp"

namespace vyn::app {

struct CommandError {
    std::string debug;  // already rendered
    // The command has written its own error text: exit with status 1 without an "Error: " line.
    bool already_reported = false;

    static CommandError message(const std::string& text);
    static CommandError reported() { return {"", true}; }
    static CommandError config(const ConfigError& e) { return {e.debug()}; }
    static CommandError config_save(const ConfigSaveError& e) { return {e.debug()}; }
    // An operating-system error: its code, kind and message.
    static CommandError os(int err);
};

// An operating-system error as its message reads: "Is a directory (os error 21)".
std::string os_error_display(int err);
// A failed whole-file read as its message reads: the OS error as above, or "not a regular file".
std::string os_error_display(const FileReadError& err);

// `Os { code: 20, kind: NotADirectory, message: "Not a directory" }`
std::string os_error_debug(int err);

}  // namespace vyn::app
