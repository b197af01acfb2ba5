// Process file descriptors: a handle that stays bound to one process, so a PID reused after that
// process ended is never signalled or waited for by mistake. The calls go through syscall(): glibc
// 2.36's <sys/pidfd.h> declares them without extern "C", so C++ cannot link them.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace vyn {

// The kernel sets close-on-exec on every pidfd. The failure is the errno value (ESRCH: no such process).
[[nodiscard]] inline Result<UniqueFd, int> open_pidfd(pid_t pid) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return Err(errno);
    return Ok(std::move(fd));
}

// ESRCH once the process has ended.
[[nodiscard]] inline Result<void, int> pidfd_signal(const UniqueFd& pidfd, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0) return Err(errno);
    return ok();
}

}  // namespace vyn
