// The program's standard output. stdio's stdout and std::cout both write through one writer that keeps the
// first failure, so a command can report output it could not deliver (a full disk, a reader that went away)
// instead of ending as if it had, and the agent can go on without its lines.
#pragma once

namespace vyn::std_output {

enum class OnFailure {
    Report,  // a failed write fails the stream and is kept for finish()
    Drop,    // a failed write is dropped as if written and never reported: the agent must not stop over its log
};

// Call first in main, before anything is written and before any other thread exists.
void install();
void set_on_failure(OnFailure mode);

// Flushes standard output; the errno value of the first write that failed (0: everything went out).
int finish();

}  // namespace vyn::std_output
