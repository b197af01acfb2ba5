/*
 * Creates a network namespace of its own with loopback up and runs functions inside it. Both
 * happen on short-lived threads, since a thread's namespace is its own; each is joined before its
 * results are read, so no lock is needed.
 */
#include "support/net_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vyn::test {
namespace {

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Brings the loopback interface of the calling thread's namespace up.
std::string loopback_up() {
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return os_error("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return os_error("SIOCGIFFLAGS lo");
    // Adds to the flags just read, so that the others stay as they were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return os_error("SIOCSIFFLAGS lo");
    return {};
}

}  // namespace

NetNamespace::NetNamespace() {
    // unshare moves the calling thread alone: a thread of its own keeps the test's threads where they are.
    std::thread maker([this] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error_ = os_error("unshare(CLONE_NEWNET)");
            return;
        }
        if (error_ = loopback_up(); !error_.empty()) return;
        // The open descriptor keeps the namespace alive after this thread ends. The path must be
        // thread-self, as /proc/self would give the main thread's namespace.
        ns_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!ns_) error_ = os_error("open /proc/thread-self/ns/net");
    });
    maker.join();
}

bool NetNamespace::run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread runner([&] {
        // If there is no namespace or it cannot be entered, fn does not run and the result is
        // false. An exception that leaves fn ends the whole process.
        entered = ns_ && ::setns(ns_.get(), CLONE_NEWNET) == 0;
        if (entered) fn();
    });
    runner.join();
    return entered;
}

}  // namespace vyn::test
