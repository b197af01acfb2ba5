// Local copy: from the source into a new version of the destination (common/file_replace), which
// replaces the destination only after the whole copy has the source's size.
#include "core/protocols/local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "common/fd.hpp"
#include "common/file_replace.hpp"

namespace vyn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 8192;
constexpr std::size_t kBulkStep = 8 << 20;

Err<ProtocolError> io_error(int err) {
    return Err(ProtocolError::io_errno(err));
}

Result<void, ProtocolError> write_bytes(int fd, const unsigned char* data, std::size_t len) {
    auto written = write_all(fd, std::as_bytes(std::span(data, len)));
    if (!written) return io_error(written.error());
    return ok();
}

// Moves data between two open files at their current offsets.
class PieceMover {
public:
    // Reads up to one piece into the buffer; 0 at the end of the source.
    Result<std::size_t, ProtocolError> read_piece(int in) {
        for (;;) {
            const ssize_t n = ::read(in, piece_.data(), piece_.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return io_error(errno);
        }
    }

    Result<void, ProtocolError> write_piece(int out, std::size_t len) { return write_bytes(out, piece_.data(), len); }

    // Moves up to `len` bytes, in the kernel where the file systems allow it; 0 at the end of the source.
    Result<std::size_t, ProtocolError> move(int in, int out, std::size_t len) {
        while (kernel_copy_) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, len, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM &&
                errno != EBADF) {
                return io_error(errno);
            }
            // Not supported between these files: read and write from here on (the offsets moved together).
            kernel_copy_ = false;
        }
        auto n = read_piece(in);
        if (!n || *n == 0) return n;
        if (auto written = write_piece(out, *n); !written) return Err(std::move(written).error());
        return n;
    }

    // Reads one piece, waits for the throttle to admit exactly its size, then writes it.
    Result<std::size_t, ProtocolError> move_throttled(int in, int out, Throttle& throttle, std::stop_token stop) {
        auto n = read_piece(in);
        if (!n || *n == 0) return n;
        if (!throttle.consume(*n, stop)) return Err(ProtocolError::cancelled());
        if (auto written = write_piece(out, *n); !written) return Err(std::move(written).error());
        return n;
    }

private:
    bool kernel_copy_ = true;
    std::array<unsigned char, kPiece> piece_;
};

}  // namespace

Result<void, ProtocolError> LocalHandler::transfer(const std::string& source, const std::string& destination,
                                                   ProgressCallback progress, Throttle* throttle,
                                                   std::stop_token stop) {
    struct stat src_st {};
    if (::stat(source.c_str(), &src_st) != 0) return Err(ProtocolError::source_not_found(source));

    // Opening the destination for writing would truncate the source when both name the same file.
    struct stat dst_st {};
    const bool dest_exists = ::stat(destination.c_str(), &dst_st) == 0;
    if (dest_exists && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
        return Err(
            ProtocolError::transfer_failed(fmt::format("Source and destination are the same file: {}", destination)));
    }
    if (dest_exists && S_ISDIR(dst_st.st_mode)) return io_error(EISDIR);

    // Opened before any folder is created, so a source that cannot be copied leaves nothing behind.
    auto opened = open_source_file(source, src_st);
    if (!opened) return Err(std::move(opened).error());
    const UniqueFd in = std::move(opened).value();
    const auto source_size = static_cast<std::uint64_t>(src_st.st_size);

    const fs::path dest_path(destination);
    if (dest_path.has_parent_path()) {
        std::error_code ec;
        const fs::path parent = dest_path.parent_path();
        if (!fs::exists(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) return Err(ProtocolError::io(ec));
        }
    }

    // A new file gets no permission the source lacks (a private source stays private); the umask applies.
    ReplaceOptions options;
    options.new_file_mode = 0666 & src_st.st_mode;
    auto replacement = FileReplacement::open(dest_path, options);
    if (!replacement) return Err(ProtocolError::io_errno(replacement.error().code, replacement.error().text));
    FileReplacement& out = *replacement;

    // A throttled copy reads each piece before asking the throttle for exactly its size. Otherwise the
    // kernel moves the data in large steps (no trip through our memory), and progress follows each step:
    // moving 8,192 bytes per call only to report them made a watched copy take more than twice as long.
    PieceMover mover;
    std::uint64_t copied = 0;
    for (;;) {
        if (stop.stop_requested()) return Err(ProtocolError::cancelled());
        auto moved = throttle != nullptr ? mover.move_throttled(in.get(), out.fd(), *throttle, stop)
                                         : mover.move(in.get(), out.fd(), kBulkStep);
        if (!moved) return Err(std::move(moved).error());
        if (*moved == 0) break;
        copied += *moved;
        if (progress) progress(copied, source_size);
    }

    struct stat out_st {};
    if (::fstat(out.fd(), &out_st) != 0) return io_error(errno);
    // A device or pipe written in place has no length of its own: what reached it is what was written.
    const auto dest_size = S_ISREG(out_st.st_mode) ? static_cast<std::uint64_t>(out_st.st_size) : copied;
    if (dest_size != source_size) {
        return Err(ProtocolError::transfer_failed(
            fmt::format("File size mismatch: source {} bytes, destination {} bytes", source_size, dest_size)));
    }
    if (auto committed = out.commit(); !committed) {
        return Err(ProtocolError::io_errno(committed.error().code, committed.error().text));
    }
    return ok();
}

}  // namespace vyn
