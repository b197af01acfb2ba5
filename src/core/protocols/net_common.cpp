// Shared helpers of the FTP and SFTP handlers.
#include "core/protocols/net_common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.hpp"

namespace vyn {

// One read may return fewer bytes than asked for, so the loop goes on until `len` bytes are in or
// the file ends. An error after some bytes drops their count although the descriptor's offset has
// moved.
Result<std::size_t, int> LocalSource::read_up_to(unsigned char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd_.get(), buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return Ok(got);
}

Result<LocalSource, ProtocolError> open_local_source(const std::string& path) {
    struct stat st {};
    // The size comes from the metadata open_source_file takes from the opened descriptor, so both
    // describe the same file even if the path is replaced meanwhile.
    auto fd = open_source_file(path, st);
    if (!fd) return Err(std::move(fd).error());
    return Ok(LocalSource(std::move(fd).value(), static_cast<std::uint64_t>(st.st_size)));
}

Result<LocalSource, ProtocolError> open_upload_source(const std::string& path, std::uint64_t offset) {
    auto opened = open_local_source(path);
    if (!opened) return opened;
    // Seeking past the end would succeed, so the offset is checked here. With a size of 100,
    // offset 100 passes and 101 is refused.
    if (offset > opened->size()) {
        return Err(ProtocolError::transfer_failed(
            fmt::format("Checkpoint offset {} exceeds file size {}", offset, opened->size())));
    }
    if (offset > 0 && ::lseek(opened->fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Err(ProtocolError::io_errno(errno));
    }
    return opened;
}

ProtocolError source_changed(std::uint64_t expected, std::uint64_t read) {
    return ProtocolError::transfer_failed(
        fmt::format("Source file changed during upload: expected {} bytes, read {}", expected, read));
}

Result<void, ProtocolError> expect_source_end(int fd, std::uint64_t expected) {
    unsigned char probe = 0;
    for (;;) {
        // pread leaves the descriptor's offset alone. For an expected size of 100 it asks for byte
        // index 100, the first one too many.
        const ssize_t n = ::pread(fd, &probe, 1, static_cast<off_t>(expected));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(ProtocolError::io_errno(errno));
        if (n > 0) return Err(source_changed(expected, expected + static_cast<std::uint64_t>(n)));
        return ok();
    }
}

Result<std::size_t, ProtocolError> UploadReader::next(unsigned char* buf, std::size_t len) {
    const std::uint64_t expected = source_->size();
    // The min keeps the unsigned subtraction from wrapping when the position lies past the
    // expected size.
    const std::uint64_t left = expected - std::min(position_, expected);
    if (left == 0) {
        if (auto ends = expect_source_end(source_->fd(), expected); !ends) return Err(std::move(ends).error());
        return Ok(std::size_t{0});
    }
    // With 10,000 bytes expected and 8,192 read, at most 1,808 are asked for, so bytes appended
    // later are not sent.
    auto got = source_->read_up_to(buf, static_cast<std::size_t>(std::min<std::uint64_t>(len, left)));
    if (!got) return Err(ProtocolError::io_errno(got.error()));
    position_ += *got;
    // Bytes were still due, so nothing read means the file became shorter; `len` must be above 0
    // for this to hold.
    if (*got == 0) return Err(source_changed(expected, position_));
    return Ok(*got);
}

bool has_line_break_or_nul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string with_timed_out(std::string text) {
    if (to_lower_ascii(text).find("timed out") != std::string::npos) return text;
    return text + " (timed out)";
}

}  // namespace vyn
