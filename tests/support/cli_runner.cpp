/*
 * Runs the command line binary in a prepared environment and returns its result, with a filter for
 * time-stamped output lines.
 */
#include "support/cli_runner.hpp"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace vyn::test {

ProcessOutput run_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
    ProcessSpec proc;
    proc.program = VYN_CLI_BINARY;
    proc.args = args;
    proc.env = {{"XDG_CONFIG_HOME", home.string()}, {"HOME", home.string()}, {"NO_COLOR", "1"}};
    // Applied last, so a HOME given by the caller replaces the one above.
    for (const auto& [k, v] : env) proc.env[k] = v;
    auto r = run_process(proc);
    if (!r) throw std::runtime_error("cannot run " + proc.program + ": " + r.error());
    return std::move(r).value();
}

std::string without_log_lines(const std::string& out) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line)) {
        // Kept lines gain a newline, even a last one that had none.
        if (!std::regex_search(line, stamp)) kept += line + "\n";
    }
    return kept;
}

}  // namespace vyn::test
