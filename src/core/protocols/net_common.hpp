// Pieces the FTP and SFTP handlers share: time limits, the local source file they stream from,
// and the check that refuses line breaks in connection settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "core/protocols/protocol.hpp"

namespace vyn {

// Pieces in which file data moves.
inline constexpr std::size_t kNetPiece = 8192;

// Network time limits. Failures caused by them say "timed out", which the executor retries.
struct NetworkLimits {
    // Reaching the server, up to a session ready for commands.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A network operation that moves nothing for this long fails the attempt.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
};

// A local file open for reading, closed on destruction.
class LocalSource {
public:
    LocalSource() = default;
    LocalSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    int fd() const { return fd_.get(); }
    // The length from the file's metadata when it was opened.
    std::uint64_t size() const { return size_; }

    // Reads up to `len` bytes, fewer only at the end of the file. Failure: the errno value.
    Result<std::size_t, int> read_up_to(unsigned char* buf, std::size_t len);

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// SourceNotFound when `path` has no metadata, else Io for failures to read its metadata or open it; refuses
// a source that is neither a regular file nor a folder without blocking on it.
Result<LocalSource, ProtocolError> open_local_source(const std::string& path);

// Opens the source of an upload that starts at `offset`: fails like open_local_source, and with
// "Checkpoint offset {} exceeds file size {}" when the offset lies past the end.
Result<LocalSource, ProtocolError> open_upload_source(const std::string& path, std::uint64_t offset);

// "Source file changed during upload: expected {} bytes, read {}": the source no longer has the size it had
// when it was opened. Not transient: a retry would read the same changed file.
ProtocolError source_changed(std::uint64_t expected, std::uint64_t read);

// Succeeds when the file behind `fd` has no byte at `expected`, its size when opened; else fails with
// source_changed (a file that grew), or with Io when it cannot be read.
Result<void, ProtocolError> expect_source_end(int fd, std::uint64_t expected);

// Reads an upload's source from its current position up to the size it had when opened, never past it.
// A source that ends earlier, or still has bytes at that size, fails with source_changed.
class UploadReader {
public:
    UploadReader(LocalSource& source, std::uint64_t position) : source_(&source), position_(position) {}

    // Up to `len` bytes; 0 once the whole opened size has been read and the file ends there.
    Result<std::size_t, ProtocolError> next(unsigned char* buf, std::size_t len);
    // Bytes of the file read so far, counted from its start.
    std::uint64_t position() const { return position_; }

private:
    LocalSource* source_;
    std::uint64_t position_;
};

// True when the text holds CR, LF or NUL, which would let it inject protocol commands.
bool has_line_break_or_nul(std::string_view text);

// Makes sure a time-limit failure's text says "timed out", so the executor treats it as transient.
std::string with_timed_out(std::string text);

}  // namespace vyn
