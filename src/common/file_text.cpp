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

// The one way a file is opened for a whole-file read: O_NONBLOCK so that a FIFO without a writer does not
// hold the open, O_NOCTTY so that a terminal never becomes ours; then only a regular file is read, in
// blocking mode. `st` gets the file's status.
Result<UniqueFd, FileReadError> open_regular_file(const std::filesystem::path& path, struct stat& st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Err(FileReadError{errno});
    if (::fstat(fd.get(), &st) != 0) return Err(FileReadError{errno});
    if (S_ISDIR(st.st_mode)) return Err(FileReadError{EISDIR});
    if (!S_ISREG(st.st_mode)) return Err(FileReadError{});
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(FileReadError{errno});
    return Ok(std::move(fd));
}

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

Result<std::string, std::string> checked_utf8(Result<std::string, std::string> bytes) {
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return Err(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

}  // namespace

std::string FileReadError::text() const {
    return os_error == 0 ? std::string("not a regular file") : os_error_text(os_error);
}

Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
    auto bytes = read_file_bytes_code(path);
    if (!bytes) return Err(bytes.error().text());
    return Ok(std::move(bytes).value());
}

Result<std::string, FileReadError> read_file_bytes_code(const std::filesystem::path& path) {
    struct stat st {};
    auto fd = open_regular_file(path, st);
    if (!fd) return Err(fd.error());
    auto bytes = read_to_end_code(fd->get());
    if (!bytes) return Err(FileReadError{bytes.error()});
    return Ok(std::move(bytes).value());
}

Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
    return checked_utf8(read_file_bytes(path));
}

Result<std::string, std::string> read_small_utf8_file(const std::filesystem::path& path) {
    struct stat st {};
    auto fd = open_regular_file(path, st);
    if (!fd) return Err(fd.error().text());
    if (static_cast<uintmax_t>(st.st_size) > kSmallFileLimit) return Err(std::string(kTooLarge));
    // The file may have grown since fstat.
    auto bytes = read_to_end_code(fd->get(), kSmallFileLimit);
    if (!bytes) return Err(os_error_text(bytes.error()));
    if (bytes->size() > kSmallFileLimit) return Err(std::string(kTooLarge));
    return checked_utf8(Ok(std::move(bytes).value()));
}

}  // namespace vyn
