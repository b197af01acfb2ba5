// parse_cli: the process arguments in, either the parsed Cli or the text to print and the status to exit with.
// A pure function; the caller prints and exits (print_cli_exit).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"

namespace vyn::cli {

enum class OutputStream { Stdout, Stderr };

// Help (status 0 on stdout, or status 2 on stderr when a subcommand is missing) or a usage error (status 2).
struct CliExit {
    int status = 0;
    OutputStream stream = OutputStream::Stdout;
    std::string text;
};

using CliOutcome = std::variant<Cli, CliExit>;

// `args[0]` is the program's own path; the usage lines are named after its last component.
CliOutcome parse_cli(const std::vector<std::string>& args);
CliOutcome parse_cli(int argc, const char* const* argv);

// Writes the text to its stream, flushes it and returns the exit status.
int print_cli_exit(const CliExit& exit);

}  // namespace vyn::cli
