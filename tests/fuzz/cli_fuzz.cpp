// The command line: NUL-separated arguments after the program name, through the agent's parser.
#include <variant>

#include "cli/parser.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"vyn-agent-cli"};
    for (auto& arg : vyn::fuzz::split(vyn::fuzz::as_text(data, size), '\0')) args.push_back(std::move(arg));
    const auto outcome = vyn::cli::parse_cli(args);
    if (const auto* exit = std::get_if<vyn::cli::CliExit>(&outcome)) {
        vyn::fuzz::require(exit->status == 0 || exit->status == 2, "the parser exits with status 0 or 2");
    }
    return 0;
}
