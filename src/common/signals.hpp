// SIGINT, SIGTERM and SIGHUP as a stop request, for the commands that move data and for the agent: the
// signals are blocked in every thread and one watcher thread takes them, so a transfer that is cut
// short removes its temporary files instead of dying with them in place.
#pragma once

#include <stop_token>
#include <string>

#include "common/result.hpp"

namespace vyn::signals {

enum class StopSignal { None, Interrupt, Terminate, Hangup };

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (every thread started later inherits that)
// and starts the watcher; SIGUSR1, SIGUSR2 and SIGALRM, which nothing here sends, are ignored rather than
// ending the process. Call once from main, before any other thread exists. The first signal requests a
// stop; after it a SIGINT ends the process at once with status 130, and a SIGTERM or SIGHUP is ignored
// (a service manager sends SIGKILL itself when its patience ends).
[[nodiscard]] Result<void, std::string> install();

// Stops on the first signal; never stops when install() was not called.
std::stop_token stop_token();

// The signal that requested the stop, None before one came. A signal that arrives while the program
// is still starting up is kept here and in stop_token() until someone looks.
StopSignal first_signal();

// Blocks until the first signal (at once when one came already) and names it; fails when install()
// did not succeed, with its failure text.
[[nodiscard]] Result<StopSignal, std::string> wait_for_signal();

// "SIGINT (Ctrl+C)", "SIGTERM" or "SIGHUP", as log lines name the signal.
const char* signal_name(StopSignal signal);

}  // namespace vyn::signals
