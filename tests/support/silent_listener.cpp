/*
 * Opens a loopback TCP socket on a port the kernel picks and leaves connections to it unanswered
 * in the kernel's queue. The constructor learns the port, fill_queue() connects to it from the
 * same process, and the destructor closes both ends.
 */
#include "support/silent_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vyn::test {

SilentListener::SilentListener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, which asks for a free port; getsockname() then writes the chosen one into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("silent listener: socket setup failed");
    }
    port = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (queued >= 0) close(queued);
    close(fd);
}

bool SilentListener::fill_queue() {
    queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return queued >= 0 && connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace vyn::test
