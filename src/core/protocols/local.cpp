// Local copy: from the source into a temporary file beside the destination, which replaces the
// destination only after the whole copy has the source's size.
#include "core/protocols/local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "common/uuid.hpp"

namespace vyn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 8192;
constexpr std::size_t kBulkStep = 8 << 20;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports close's own failure (a delayed write error on some file systems).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 ? 0 : ::close(fd);
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The file being written: a temporary beside the destination, removed unless committed, or a device
// written in place (no path).
class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        fd.reset();
        if (!path.empty() && !committed) ::unlink(path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    fs::path path;
    Fd fd;
    bool committed = false;
};

Err<ProtocolError> io_error(int err) {
    return Err(ProtocolError::io_errno(err));
}

ProtocolError cancelled() {
    return ProtocolError::transfer_failed("Transfer cancelled");
}

// The file a write to `destination` would land in: a symbolic link is followed, so the copy replaces
// the link's target and the link stays.
fs::path write_target(const fs::path& destination) {
    struct stat lst {};
    if (::lstat(destination.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return destination;
    std::error_code ec;
    fs::path resolved = fs::canonical(destination, ec);
    if (!ec) return resolved;
    // A dangling link: its target is where the new file goes.
    fs::path link = fs::read_symlink(destination, ec);
    if (ec) return destination;
    return link.is_absolute() ? link : destination.parent_path() / link;
}

Result<void, ProtocolError> create_temp_beside(const fs::path& target, TempFile& temp) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path candidate = dir / fmt::format(".{}.{}.tmp", target.filename().string(), new_uuid().substr(0, 8));
        // Created like a new destination would be: 0666 less the umask.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp.path = std::move(candidate);
            temp.fd.reset(fd);
            return ok();
        }
        if (errno != EEXIST) return io_error(errno);
    }
    return io_error(EEXIST);
}

Result<void, ProtocolError> write_all(int fd, const unsigned char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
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

    Result<void, ProtocolError> write_piece(int out, std::size_t len) { return write_all(out, piece_.data(), len); }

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
        if (!throttle.consume(*n, stop)) return Err(cancelled());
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
    const auto source_size = static_cast<std::uint64_t>(src_st.st_size);

    // Opening the destination for writing would truncate the source when both name the same file.
    struct stat dst_st {};
    const bool dest_exists = ::stat(destination.c_str(), &dst_st) == 0;
    if (dest_exists && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
        return Err(
            ProtocolError::transfer_failed(fmt::format("Source and destination are the same file: {}", destination)));
    }
    if (dest_exists && S_ISDIR(dst_st.st_mode)) return io_error(EISDIR);

    const fs::path dest_path(destination);
    if (dest_path.has_parent_path()) {
        std::error_code ec;
        const fs::path parent = dest_path.parent_path();
        if (!fs::exists(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) return Err(ProtocolError::io(ec));
        }
    }

    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return io_error(errno);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const fs::path target = write_target(dest_path);
    TempFile temp;
    const bool special_target = dest_exists && !S_ISREG(dst_st.st_mode);
    if (special_target) {
        // A device or pipe cannot be replaced by renaming a file over it (that would replace /dev/null):
        // write into it directly.
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return io_error(errno);
        temp.fd.reset(fd);
    } else {
        if (auto created = create_temp_beside(target, temp); !created) return Err(std::move(created).error());
    }
    if (dest_exists && !special_target) {
        // Keep the replaced file's permissions and, where allowed, its owner.
        ::fchmod(temp.fd.get(), dst_st.st_mode & 07777);
        if (dst_st.st_uid != ::geteuid() || dst_st.st_gid != ::getegid()) {
            (void)::fchown(temp.fd.get(), dst_st.st_uid, dst_st.st_gid);
        }
    }

    // A throttled copy reads each piece before asking the throttle for exactly its size. Otherwise the
    // kernel moves the data (no trip through our memory): in 8,192-byte pieces when progress is reported
    // per piece, in large steps when nobody watches.
    PieceMover mover;
    const std::size_t step = progress ? kPiece : kBulkStep;
    std::uint64_t copied = 0;
    for (;;) {
        if (stop.stop_requested()) return Err(cancelled());
        auto moved = throttle != nullptr ? mover.move_throttled(in.get(), temp.fd.get(), *throttle, stop)
                                         : mover.move(in.get(), temp.fd.get(), step);
        if (!moved) return Err(std::move(moved).error());
        if (*moved == 0) break;
        copied += *moved;
        if (progress) progress(copied, source_size);
    }

    struct stat out_st {};
    if (::fstat(temp.fd.get(), &out_st) != 0) return io_error(errno);
    const auto dest_size = static_cast<std::uint64_t>(out_st.st_size);
    if (dest_size != source_size) {
        return Err(ProtocolError::transfer_failed(
            fmt::format("File size mismatch: source {} bytes, destination {} bytes", source_size, dest_size)));
    }
    if (temp.fd.close() != 0) return io_error(errno);
    if (!special_target && ::rename(temp.path.c_str(), target.c_str()) != 0) return io_error(errno);
    temp.committed = true;
    return ok();
}

}  // namespace vyn
