// Writing a new version of a local file. The data goes into a hidden temporary file beside the file it
// replaces and is renamed over it only once complete, so a failure never destroys the old version. What a
// rename would break is written in place instead: a device or pipe, a file with other hard links, a file
// in a folder we may not write, and a file whose owner we could not give to the new one. A symbolic link
// stays and has its target written, even when that target does not exist yet.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace vyn {

struct ReplaceOptions {
    // Permission bits of a file that does not exist yet; the umask applies.
    mode_t new_file_mode = 0666;
    // Permission bits the written file gets whether new or replaced, whatever the umask (a file holding keys).
    std::optional<mode_t> fixed_mode;
    // Syncs the data before and the folder after the rename, so the new version survives a crash whole.
    bool sync_folder = false;
};

struct FileReplaceError {
    int code = 0;      // the errno value
    std::string text;  // the OS text, or a plainer one where that would mislead
};

// The file a write to `destination` lands in: symbolic links are followed, also to a target that does not
// exist.
std::filesystem::path resolve_write_target(const std::filesystem::path& destination);

// Fails, touching nothing, where FileReplacement::open would fail whatever happens first: the destination
// is a folder. Lets a caller refuse before it moves any data.
Result<void, FileReplaceError> check_replaceable(const std::filesystem::path& destination);

class FileReplacement {
public:
    // Opens what the data is written into. A pipe is opened without waiting and fails when nobody reads it.
    static Result<FileReplacement, FileReplaceError> open(const std::filesystem::path& destination,
                                                          const ReplaceOptions& options = {});

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Without a commit the temporary file is removed: a failure or a cancellation leaves the old version.
    ~FileReplacement();

    int fd() const { return fd_.get(); }
    // False for a pipe or a terminal: data must be written in order, with no offsets.
    bool seekable() const { return seekable_; }
    // True where the destination itself is written (no temporary file).
    bool in_place() const { return in_place_; }

    // Closes the file and renames the temporary over the destination; a file that replaces an existing one
    // (or asked for a folder sync) is flushed to the disk first.
    Result<void, FileReplaceError> commit();

private:
    FileReplacement() = default;

    UniqueFd fd_;
    std::filesystem::path target_;
    std::filesystem::path temp_;  // empty when written in place
    bool in_place_ = false;
    bool regular_ = true;
    bool seekable_ = true;
    bool sync_folder_ = false;
    bool replaces_existing_ = false;
    bool committed_ = false;
};

}  // namespace vyn
