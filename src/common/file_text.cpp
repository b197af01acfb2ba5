// Whole-file reads through POSIX calls, so that failures carry the OS text.
#include "common/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace vyn {

Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Err(os_error_text(errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(os_error_text(errno));
        return Ok(std::move(out));
    }
}

Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return Err(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

}  // namespace vyn
