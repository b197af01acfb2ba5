/*
 * Drains a buffer through repeated write calls, moving past whatever each one took, until nothing
 * is left or a call fails; an empty buffer succeeds without a call.
 */
#include "common/fd.hpp"

#include <cerrno>

namespace vyn {

Result<void, int> write_all(int fd, std::span<const std::byte> data, WriteCall write_call) {
    const std::byte* at = data.data();
    std::size_t size = data.size();
    while (size > 0) {
        const ssize_t n = write_call(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(errno);
        if (n == 0) return Err(EIO);
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return ok();
}

}  // namespace vyn
