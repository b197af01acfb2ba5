// vyn-agent-cli: install logging, parse the command line, take over SIGINT/SIGTERM/SIGHUP for commands that
// move data, run one command, turn its outcome (and output it could not write) into the exit status.
#include <libssh2.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/command_error.hpp"
#include "cli/dispatch.hpp"
#include "cli/parser.hpp"
#include "common/log.hpp"
#include "common/signals.hpp"
#include "common/std_output.hpp"

int main(int argc, char** argv) {
    // A reader of our output that went away costs its lines, not the process: the write fails with EPIPE.
    // Likewise a write past the file-size limit fails with EFBIG, so a half-written temporary file is
    // removed instead of left behind. Children get the default dispositions back from the process runner.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    vyn::std_output::install();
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
        if (std::holds_alternative<vyn::cli::CliCommand::Start>(cli.command.value)) {
            vyn::std_output::set_on_failure(vyn::std_output::OnFailure::Drop);
        }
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
    if (const int err = vyn::std_output::finish(); err != 0 && status == 0) {
        std::cerr << "Error: "
                  << vyn::app::CommandError::message("Failed to write output: " + vyn::app::os_error_display(err)).debug
                  << "\n";
        status = 1;
    }
    std::cerr.flush();
    std::fflush(nullptr);
    // Whatever still runs (the signal watcher, a task let go at shutdown) ends with the process, with no
    // static destructor running under it.
    std::_Exit(status);
}
