// Writing a new version of a local file: temporary beside it and rename, or in place where a rename would
// lose something.
#include "common/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.hpp"
#include "common/uuid.hpp"

namespace vyn {

namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMaxLinkHops = 40;

Err<FileReplaceError> os_error(int err) {
    return Err(FileReplaceError{err, os_error_text(err)});
}

fs::path folder_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// A short hidden name not derived from the target's, so a destination may have the longest name the file
// system allows and a consumer globbing for the destination's name never picks up a temporary.
fs::path temp_name_in(const fs::path& folder) {
    const std::string id = new_uuid();  // 8-4-4-...: the first twelve hex digits are random
    return folder / (".vyn-" + id.substr(0, 8) + id.substr(9, 4));
}

// Creates a new temporary file in `folder`; the errno value on failure.
Result<UniqueFd, int> create_temp(const fs::path& folder, mode_t mode, fs::path& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = temp_name_in(folder);
        UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) {
            path = std::move(candidate);
            return Ok(std::move(fd));
        }
        if (errno != EEXIST) return Err(errno);
    }
    return Err(EEXIST);
}

}  // namespace

fs::path resolve_write_target(const fs::path& destination) {
    fs::path path = destination;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) return path;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    // Still a link: opening it reports the loop.
    return path;
}

Result<void, FileReplaceError> check_replaceable(const fs::path& destination) {
    struct stat st {};
    if (::stat(resolve_write_target(destination).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return os_error(EISDIR);
    return ok();
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::move(other.fd_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      in_place_(other.in_place_),
      regular_(other.regular_),
      seekable_(other.seekable_),
      sync_folder_(other.sync_folder_),
      replaces_existing_(other.replaces_existing_),
      committed_(other.committed_) {}

FileReplacement::~FileReplacement() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<FileReplacement, FileReplaceError> FileReplacement::open(const fs::path& destination,
                                                                const ReplaceOptions& options) {
    FileReplacement file;
    file.target_ = resolve_write_target(destination);
    file.sync_folder_ = options.sync_folder;
    const char* target = file.target_.c_str();

    auto write_in_place = [&](int flags) -> Result<FileReplacement, FileReplaceError> {
        file.fd_.reset(::open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | flags));
        if (!file.fd_) return os_error(errno);
        // Only the owner may change the mode; for anyone else the file keeps the one it has.
        if (options.fixed_mode) (void)::fchmod(file.fd_.get(), *options.fixed_mode);
        file.in_place_ = true;
        return Ok(std::move(file));
    };

    struct stat old {};
    if (::stat(target, &old) != 0) {
        if (errno != ENOENT) return os_error(errno);
        auto created = create_temp(folder_of(file.target_), options.new_file_mode, file.temp_);
        if (!created) return os_error(created.error());
        file.fd_ = std::move(created).value();
        if (options.fixed_mode && ::fchmod(file.fd_.get(), *options.fixed_mode) != 0) return os_error(errno);
        return Ok(std::move(file));
    }
    if (S_ISDIR(old.st_mode)) return os_error(EISDIR);

    if (!S_ISREG(old.st_mode)) {
        // A device or pipe: renaming over it would replace it (think of /dev/null). A pipe that nobody reads
        // would block the open for ever, so open without waiting and wait in the writes instead.
        file.regular_ = false;
        file.fd_.reset(::open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file.fd_) {
            const int err = errno;
            if (err == ENXIO && S_ISFIFO(old.st_mode)) {
                return Err(FileReplaceError{err, "No process is reading from the pipe"});
            }
            return os_error(err);
        }
        const int flags = ::fcntl(file.fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(file.fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
        file.seekable_ = ::lseek(file.fd_.get(), 0, SEEK_CUR) >= 0;
        file.in_place_ = true;
        return Ok(std::move(file));
    }

    file.replaces_existing_ = true;
    // Renaming would split a file with other hard links from them.
    if (old.st_nlink > 1) return write_in_place(O_TRUNC);
    auto created = create_temp(folder_of(file.target_), options.new_file_mode, file.temp_);
    if (!created) {
        // A folder we may not add to can still hold a file we may write.
        if (created.error() == EACCES || created.error() == EPERM) return write_in_place(O_TRUNC);
        return os_error(created.error());
    }
    file.fd_ = std::move(created).value();
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        if (::fchown(file.fd_.get(), old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away: the old file keeps its owner if written in place.
            file.fd_.reset();
            ::unlink(file.temp_.c_str());
            file.temp_.clear();
            return write_in_place(O_TRUNC);
        }
    }
    // After the chown, which clears set-user-ID bits.
    if (::fchmod(file.fd_.get(), options.fixed_mode.value_or(old.st_mode & 07777)) != 0) return os_error(errno);
    return Ok(std::move(file));
}

Result<void, FileReplaceError> FileReplacement::commit() {
    // The data reaches the disk before the rename where a crash could otherwise leave neither version: over
    // an existing file, and for a file that must survive whole (sync_folder). A new copy is left to the page
    // cache as cp leaves it: a crash loses nothing its source does not still hold.
    if (regular_ && (replaces_existing_ || sync_folder_) && ::fsync(fd_.get()) != 0) return os_error(errno);
    if (fd_.close() != 0) return os_error(errno);
    if (!temp_.empty()) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_error(errno);
        temp_.clear();
    }
    committed_ = true;
    if (sync_folder_) {
        UniqueFd folder(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) ::fsync(folder.get());
    }
    return ok();
}

}  // namespace vyn
