// Packing a file or a folder into a ZIP archive through our own writer. The archive is created
// exclusively and removed again when packing fails or is stopped.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "core/compression.hpp"
#include "core/compression_common.hpp"
#include "core/zip_writer.hpp"

namespace vyn {
namespace fs = std::filesystem;
using compression_detail::create_missing_dirs;
using compression_detail::file_name_of;
using compression_detail::kPieceSize;
using compression_detail::path_text;

namespace {

struct Item {
    enum class Kind { File, Folder, Other };
    fs::path path;
    std::string name;  // entry name below the base folder, "/"-joined; empty for the source folder
    std::uint64_t size = 0;
    Kind kind = Kind::Other;
    bool below_source = false;
    // A link below the source whose target was judged safe to read: the file that must be opened.
    std::optional<std::pair<dev_t, ino_t>> link_target;
};

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

// Whoever made the link could read its target anyway: it is the agent's own user's, or the target
// belongs to the link's owner. Any other link would let a writer of the source folder ship a file
// they cannot read themselves (/etc/shadow when the agent runs as root).
bool link_owner_may_read(const struct stat& link, const struct stat& target) {
    return link.st_uid == ::geteuid() || link.st_uid == target.st_uid;
}

struct FolderStreamDeleter {
    void operator()(DIR* d) const { ::closedir(d); }
};
using FolderStream = std::unique_ptr<DIR, FolderStreamDeleter>;

// The names in one folder, in the order the file system lists them. The folder is closed before
// its contents are visited, so only one folder is open at a time whatever the depth.
std::optional<std::vector<std::string>> list_folder(const fs::path& dir, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(dir.c_str(), flags));
    if (!fd) return std::nullopt;
    FolderStream d(::fdopendir(fd.get()));
    if (!d) return std::nullopt;
    fd.release();  // closedir closes it
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d.get())) {
        const std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    return names;
}

class Collector {
public:
    Collector(const CompressionOptions& options, std::vector<Item>& items) : options_(options), items_(items) {}

    // A file source is its one item, named by its file name. A folder source is walked: each folder
    // before its contents, depth first.
    Result<void, CompressionError> collect(const fs::path& root) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) return ok();  // a walk error: skipped
        if (S_ISREG(st.st_mode)) return add(root, utf8_lossy(file_name_of(root.native())), st, false);
        if (!S_ISDIR(st.st_mode)) return add(root, "", st, false);
        items_.push_back({root, "", 0, Item::Kind::Folder, false, std::nullopt});
        struct Level {
            fs::path dir;
            std::string name;
            std::vector<std::string> children;
            std::size_t next = 0;
        };
        std::vector<Level> stack;
        std::vector<DirId> ancestors{{st.st_dev, st.st_ino}};
        auto listed = list_folder(root, true);
        if (!listed) return ok();
        stack.push_back({root, "", std::move(*listed)});

        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.next == top.children.size()) {
                stack.pop_back();
                ancestors.pop_back();
                continue;
            }
            const std::string& child = top.children[top.next++];
            // Hidden items are judged only by the parts below the source: a source inside a
            // dotted folder ("./exports", "~/.local/x") still packs its contents.
            if (!options_.include_hidden && child.front() == '.') continue;
            const fs::path path = top.dir / child;
            const std::string name = top.name.empty() ? utf8_lossy(child) : top.name + "/" + utf8_lossy(child);

            struct stat lst {};
            if (::lstat(path.c_str(), &lst) != 0) continue;
            const bool is_link = S_ISLNK(lst.st_mode);
            struct stat target {};
            if (::stat(path.c_str(), &target) != 0) continue;  // a dangling link, or gone

            if (is_link && !options_.follow_symlinks && S_ISREG(target.st_mode)) {
                // A link to a file is packed with its target's content, but only a target its
                // owner may read; leaving any other out would silently ship an incomplete folder.
                if (!link_owner_may_read(lst, target)) {
                    return Err(CompressionError::failed(fmt::format(
                        "Symbolic link '{}' points to a file of another owner; it is not followed", path_text(path))));
                }
                if (auto r = add(path, name, target, true, std::make_pair(target.st_dev, target.st_ino)); !r) return r;
                continue;
            }
            if (!S_ISDIR(target.st_mode)) {
                if (auto r = add(path, name, target, true); !r) return r;
                continue;
            }
            const bool descend = !is_link || options_.follow_symlinks;
            const DirId id{target.st_dev, target.st_ino};
            if (descend && std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
                continue;  // a link back to an ancestor: a walk error, skipped
            }
            items_.push_back({path, name, 0, Item::Kind::Folder, true, std::nullopt});
            if (!descend) continue;
            auto children = list_folder(path, options_.follow_symlinks);
            if (!children) continue;  // cannot be listed: its contents are skipped
            ancestors.push_back(id);
            stack.push_back({path, name, std::move(*children)});
        }
        return ok();
    }

private:
    Result<void, CompressionError> add(const fs::path& path, const std::string& name, const struct stat& st,
                                       bool below_source,
                                       std::optional<std::pair<dev_t, ino_t>> link_target = std::nullopt) {
        if (!S_ISREG(st.st_mode)) {
            items_.push_back({path, name, 0, Item::Kind::Other, below_source, std::nullopt});
            return ok();
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (options_.max_file_size != 0 && size > options_.max_file_size) {
            return Err(CompressionError::file_too_large(path, size, options_.max_file_size));
        }
        items_.push_back({path, name, size, Item::Kind::File, below_source, link_target});
        return ok();
    }

    const CompressionOptions& options_;
    std::vector<Item>& items_;
};

// Removes the archive unless packing completes: a leftover file would make the exclusive
// creation of every later packing of the same source fail.
class PartialArchive {
public:
    explicit PartialArchive(fs::path path) : path_(std::move(path)) {}
    ~PartialArchive() {
        if (!keep_) ::unlink(path_.c_str());
    }
    void keep() { keep_ = true; }

private:
    fs::path path_;
    bool keep_ = false;
};

CompressionError cancelled() {
    return CompressionError::failed("cancelled");
}

Result<void, CompressionError> copy_into_entry(ZipWriter& zip, const Item& item, bool follow_symlinks,
                                               std::stop_token stop) {
    // An item below the source was collected as a regular file, not a link: keep it so. A vetted link
    // must still lead to the file judged when it was collected, not one swapped in since.
    const int nofollow = item.below_source && !follow_symlinks && !item.link_target ? O_NOFOLLOW : 0;
    UniqueFd in(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow));
    if (!in) return Err(CompressionError::io(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Err(CompressionError::io(errno));
    if (!S_ISREG(st.st_mode)) return Err(CompressionError::io(EINVAL));
    if (item.link_target && !follow_symlinks && *item.link_target != std::make_pair(st.st_dev, st.st_ino)) {
        return Err(CompressionError::failed(
            fmt::format("Symbolic link '{}' changed while packing; it is not followed", path_text(item.path))));
    }

    std::vector<char> buf(kPieceSize);
    for (;;) {
        if (stop.stop_requested()) return Err(cancelled());
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(CompressionError::io(errno));
        }
        if (n == 0) return ok();
        if (auto r = zip.write(buf.data(), static_cast<std::size_t>(n)); !r) return r;
    }
}

}  // namespace

Result<CompressionResult, CompressionError> Compressor::compress_file(const fs::path& source,
                                                                      std::stop_token stop) const {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Err(CompressionError::file_not_found(source));
    const fs::path output = compressed_path(source);
    const fs::path parent = output.parent_path();
    if (!parent.empty()) {
        if (auto r = create_missing_dirs(parent); !r) return Err(std::move(r).error());
    }
    return compress_to_zip(source, output, stop);
}

Result<CompressionResult, CompressionError> Compressor::compress_to_zip(const fs::path& source, const fs::path& output,
                                                                        std::stop_token stop) const {
    // Exclusive creation: an existing file (the user's own data.zip) is never touched. The archive
    // may hold private data, so only the owner can read it while it exists.
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return Err(CompressionError::io(errno));
    PartialArchive partial(output);

    std::vector<Item> items;
    Collector collector(options_, items);
    if (auto r = collector.collect(source); !r) return Err(std::move(r).error());

    CompressionResult result;
    for (const auto& item : items) {
        result.source_size += item.size;
        if (item.kind == Item::Kind::File) ++result.file_count;
    }

    const int level = options_.store_only ? 0 : options_.level.deflate_level();
    const auto packed_at = std::chrono::floor<std::chrono::seconds>(clock_->wall_now());
    ZipWriter zip(out.get(), level, static_cast<time_t>(packed_at.time_since_epoch().count()));
    for (const auto& item : items) {
        if (stop.stop_requested()) return Err(cancelled());
        if (item.name.empty()) continue;  // the source folder itself
        if (item.kind == Item::Kind::Folder) {
            if (auto r = zip.add_folder(item.name + "/"); !r) return Err(std::move(r).error());
            continue;
        }
        // The entry would be refused after 4 GiB of work anyway; the writer still guards a file
        // that grew since it was collected.
        if (item.size > ZipWriter::kMaxEntryBytes) {
            return Err(CompressionError::io_text(ZipWriter::kLargeFileRefusal));
        }
        if (auto r = zip.begin_file(item.name); !r) return Err(std::move(r).error());
        // Special files (pipes, devices) become empty entries rather than being read.
        if (item.kind == Item::Kind::File) {
            if (auto r = copy_into_entry(zip, item, options_.follow_symlinks, stop); !r)
                return Err(std::move(r).error());
        }
        if (auto r = zip.end_file(); !r) return Err(std::move(r).error());
    }
    if (auto r = zip.finish(); !r) return Err(std::move(r).error());

    struct stat ost {};
    if (::fstat(out.get(), &ost) != 0) return Err(CompressionError::io(errno));
    if (out.close() != 0) return Err(CompressionError::io(errno));
    result.output_path = output;
    result.compressed_size = static_cast<std::uint64_t>(ost.st_size);
    result.compression_ratio =
        result.source_size == 0 ? 1.0
                                : static_cast<double>(result.compressed_size) / static_cast<double>(result.source_size);
    result.size_reduced = result.compressed_size < result.source_size;
    partial.keep();
    return Ok(std::move(result));
}

}  // namespace vyn
