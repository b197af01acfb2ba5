// vyn-agent-cli: install logging, parse the command line, take over SIGINT/SIGTERM for commands that move
// data, run one command, turn its outcome into the exit status.
#include <libssh2.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/dispatch.hpp"
#include "cli/parser.hpp"
#include "common/log.hpp"
#include "common/signals.hpp"

int main(int argc, char** argv) {
    // libssh2 must be initialised once, before any thread uses it. libcurl is loaded and initialised
    // on its first use instead (vyn::http::global_init, safe from any thread): most commands never need it.
    libssh2_init(0);
    // glibc raises its mmap threshold to the size of each large block freed, after which such blocks
    // come from the heap and stay resident once freed: a long-running agent would keep the peak of
    // every job poll. A fixed threshold (glibc's default) returns them to the system.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    vyn::log::install_from_env();

    auto outcome = vyn::cli::parse_cli(argc, argv);
    int status = 0;
    if (auto* exit = std::get_if<vyn::cli::CliExit>(&outcome)) {
        status = vyn::cli::print_cli_exit(*exit);
    } else {
        const auto& cli = std::get<vyn::cli::Cli>(outcome);
        // Before any thread starts, so that every thread inherits the blocked signals.
        if (vyn::cli::moves_data(cli)) {
            if (auto installed = vyn::signals::install(); !installed) {
                vyn::log::warn("vyn_agent::signals", "Cannot take over SIGINT and SIGTERM: {}", installed.error());
            }
        }
        auto result = vyn::cli::dispatch(cli);
        if (!result) {
            std::cout.flush();
            if (!result.error().already_reported) std::cerr << "Error: " << result.error().debug << "\n";
            status = 1;
        }
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Whatever still runs (the signal watcher, a task let go at shutdown) ends with the process, with no
    // static destructor running under it.
    std::_Exit(status);
}
