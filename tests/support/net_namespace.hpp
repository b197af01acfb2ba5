// A network namespace of a test's own with its loopback up. Servers started and clients run from a thread
// inside it bind and connect there, so a test may use fixed ports such as SSH's 22 without touching the
// host's. Making one needs root (CAP_SYS_ADMIN).
#pragma once

#include <functional>
#include <string>

#include "common/fd.hpp"

namespace vyn::test {

class NetNamespace {
public:
    NetNamespace();
    // Empty when the namespace is there.
    const std::string& error() const { return error_; }
    // Runs `fn` on a thread of its own inside the namespace and waits for it; a child process that thread
    // starts is inside too. False, with nothing run, when the thread could not enter it.
    bool run(const std::function<void()>& fn) const;

private:
    UniqueFd ns_;
    std::string error_;
};

}  // namespace vyn::test
