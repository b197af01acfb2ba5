// Whole-file reads through POSIX calls, so that failures carry the OS text.
#include "common/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace vyn {

namespace {

const char* const kTooLarge = "file is larger than 1 MiB";

// Reads to the end; with a `limit`, stops as soon as more than that has arrived (the caller then fails).
Result<std::string, int> read_to_end_code(int fd, size_t limit = SIZE_MAX) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            if (out.size() > limit) return Ok(std::move(out));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(errno);
        return Ok(std::move(out));
    }
}

Result<std::string, std::string> read_to_end(int fd, size_t limit = SIZE_MAX) {
    auto bytes = read_to_end_code(fd, limit);
    if (!bytes) return Err(os_error_text(bytes.error()));
    return Ok(std::move(bytes).value());
}

Result<std::string, std::string> checked_utf8(Result<std::string, std::string> bytes) {
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return Err(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

}  // namespace

Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
    auto bytes = read_file_bytes_code(path);
    if (!bytes) return Err(os_error_text(bytes.error()));
    return Ok(std::move(bytes).value());
}

Result<std::string, int> read_file_bytes_code(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Err(errno);
    return read_to_end_code(fd.get());
}

Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
    return checked_utf8(read_file_bytes(path));
}

Result<std::string, std::string> read_small_utf8_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Err(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return Err(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));
    if (static_cast<uintmax_t>(st.st_size) > kSmallFileLimit) return Err(std::string(kTooLarge));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(os_error_text(errno));
    // The file may have grown since fstat.
    auto bytes = read_to_end(fd.get(), kSmallFileLimit);
    if (bytes && bytes->size() > kSmallFileLimit) return Err(std::string(kTooLarge));
    return checked_utf8(std::move(bytes));
}

}  // namespace vyn
