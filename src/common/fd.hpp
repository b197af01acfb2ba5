// UniqueFd: the one owner of a file descriptor, closed when the owner goes away; and the one loop that
// writes a whole buffer to a descriptor.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace vyn {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and returns close's own result (0, or -1 with errno set): some file systems report a
    // delayed write error only there.
    int close() noexcept {
        const int fd = release();
        return fd < 0 ? 0 : ::close(fd);
    }

private:
    int fd_ = -1;
};

// One write call with ::write's contract; tests pass a stand-in for what a real descriptor seldom does.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes every byte, again after EINTR and short writes. The failure is the errno value, EIO when the
// descriptor took no byte at all.
[[nodiscard]] Result<void, int> write_all(int fd, std::span<const std::byte> data, WriteCall write_call = ::write);
[[nodiscard]] inline Result<void, int> write_all(int fd, std::string_view text) {
    return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace vyn
