// ZIP packing through our own writer and unpacking through libarchive. Packing writes to a file
// created exclusively and removes it again when packing fails; unpacking writes every file itself,
// component by component below the output folder, never following a symbolic link found there.
#include "core/compression.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/zip_writer.hpp"

namespace vyn {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceSize = 65536;
constexpr std::size_t kArchiveBlockSize = 8192;

std::string path_text(const fs::path& p) {
    return utf8_lossy(p.native());
}

// The file name without trailing slashes ("reports/" names "reports").
std::string_view file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Position of the extension's dot in a file name: the last "." unless it is the first character.
std::optional<std::size_t> extension_dot(std::string_view name) {
    if (name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

Result<void, CompressionError> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err(CompressionError::io(ec.value()));
    return ok();
}

Result<void, CompressionError> write_bytes(int fd, const char* data, std::size_t size) {
    auto written = write_all(fd, data, size);
    if (!written) return Err(CompressionError::io(written.error() == 0 ? EIO : written.error()));
    return ok();
}

// libarchive converts entry names through the thread's character set; in the C locale every
// non-ASCII name fails. Names are UTF-8 on our side, so UTF-8 is set for the calling thread only.
class Utf8NamesScope {
public:
    Utf8NamesScope() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (loc_) old_ = ::uselocale(loc_);
    }
    ~Utf8NamesScope() {
        if (!loc_) return;
        ::uselocale(old_);
        ::freelocale(loc_);
    }
    Utf8NamesScope(const Utf8NamesScope&) = delete;
    Utf8NamesScope& operator=(const Utf8NamesScope&) = delete;

private:
    locale_t loc_;
    locale_t old_ = LC_GLOBAL_LOCALE;
};

// ---- Collecting the items to pack ----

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

// The names in one folder, in the order the file system lists them. The folder is closed before
// its contents are visited, so only one folder is open at a time whatever the depth.
std::optional<std::vector<std::string>> list_folder(const fs::path& dir, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(dir.c_str(), flags));
    if (!fd) return std::nullopt;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return std::nullopt;
    fd.release();  // closedir closes it
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
        const std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

class Collector {
public:
    Collector(const CompressionOptions& options, std::vector<Item>& items) : options_(options), items_(items) {}

    // Walks below `root`: each folder before its contents, depth first.
    Result<void, CompressionError> walk(const fs::path& root) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) return ok();  // a walk error: skipped
        if (!S_ISDIR(st.st_mode)) {
            return add(root, "", st, false);
        }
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

// ---- Writing the archive ----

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

// ---- Unpacking ----

std::string clean_entry_name(std::string_view stored) {
    std::string out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size();) {
        if (stored.compare(i, 2, "..") == 0) {
            i += 2;
            continue;
        }
        out.push_back(stored[i] == '\\' ? '/' : stored[i]);
        ++i;
    }
    return out;
}

bool starts_with_drive(std::string_view name) {
    if (name.size() < 2 || name[1] != ':') return false;
    const char c = name[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    return parts;
}

// Opens (creating when missing) the folder `part` inside `dir` without following a link.
Result<UniqueFd, CompressionError> open_subfolder(int dir, const std::string& part) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(dir, part.c_str(), flags));
    if (!fd && errno == ENOENT) {
        if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) return Err(CompressionError::io(errno));
        fd = UniqueFd(::openat(dir, part.c_str(), flags));
    }
    if (!fd) return Err(CompressionError::io(errno));
    return Ok(std::move(fd));
}

// Walks `parts` from the output folder, creating missing folders; returns the last folder opened.
Result<UniqueFd, CompressionError> open_folder_path(int root, const std::vector<std::string>& parts,
                                                    std::size_t count) {
    UniqueFd current(::dup(root));
    if (!current) return Err(CompressionError::io(errno));
    for (std::size_t i = 0; i < count; ++i) {
        auto next = open_subfolder(current.get(), parts[i]);
        if (!next) return Err(std::move(next).error());
        current = std::move(next).value();
    }
    return Ok(std::move(current));
}

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The entry count the end-of-central-directory record announces. libarchive reports a central
// directory it cannot parse as an archive without entries, so the count read is checked against it.
std::optional<std::uint64_t> announced_entries(int fd, std::uint64_t size) {
    constexpr std::uint64_t kRecord = 22;
    const std::uint64_t tail = std::min<std::uint64_t>(size, kRecord + 65535);
    if (tail < kRecord) return std::nullopt;
    std::vector<unsigned char> buf(tail);
    if (::pread(fd, buf.data(), tail, static_cast<off_t>(size - tail)) != static_cast<ssize_t>(tail)) {
        return std::nullopt;
    }
    for (std::uint64_t i = tail - kRecord + 1; i-- > 0;) {
        const unsigned char* r = buf.data() + i;
        if (!(r[0] == 'P' && r[1] == 'K' && r[2] == 5 && r[3] == 6)) continue;
        const std::uint64_t count = le(r + 10, 2);
        if (count != 0xFFFF || i < 20) return count;
        const unsigned char* loc = r - 20;  // the large-archive locator sits right before
        if (!(loc[0] == 'P' && loc[1] == 'K' && loc[2] == 6 && loc[3] == 7)) return count;
        unsigned char rec[56];
        if (::pread(fd, rec, sizeof rec, static_cast<off_t>(le(loc + 8, 8))) != static_cast<ssize_t>(sizeof rec) ||
            !(rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6)) {
            return count;
        }
        return le(rec + 32, 8);
    }
    return std::nullopt;
}

fs::path default_output_dir(const fs::path& archive) {
    const std::string& text = archive.native();
    const std::string_view name = file_name_of(text);
    const fs::path parent = fs::path(text.substr(0, text.size() - name.size())).parent_path();
    const auto dot = extension_dot(name);
    const std::string stem(dot ? name.substr(0, *dot) : name);
    // Without an extension this names the archive itself, and opening it as a folder fails.
    return parent.empty() ? fs::path(".") / stem : parent / stem;
}

}  // namespace

// ---- Levels, decisions, errors ----

int CompressionLevel::deflate_level() const {
    switch (kind) {
        case Kind::Fast: return 1;
        case Kind::Default: return 6;
        case Kind::Best: return 9;
        case Kind::Custom: return custom > 9 ? 9 : custom;
    }
    return 6;
}

CompressionLevel level_for_job(std::optional<std::uint8_t> compression_level) {
    if (!compression_level) return CompressionLevel::normal();
    const auto n = *compression_level;
    if (n >= 1 && n <= 3) return CompressionLevel::fast();
    if (n >= 7 && n <= 9) return CompressionLevel::best();
    return CompressionLevel::normal();
}

bool compression_enabled(std::string_view compression_setting) {
    return to_lower_ascii(compression_setting) != "none";
}

std::uint64_t reduction_percent(const CompressionResult& result) {
    if (result.source_size == 0 || result.compressed_size >= result.source_size) return 0;
    const double saved = static_cast<double>(result.source_size - result.compressed_size);
    return static_cast<std::uint64_t>(saved / static_cast<double>(result.source_size) * 100.0);
}

CompressionError CompressionError::io(int err) {
    return {Kind::Io, os_error_text(err)};
}
CompressionError CompressionError::io_text(std::string text) {
    return {Kind::Io, std::move(text)};
}
CompressionError CompressionError::zip(std::string text) {
    return {Kind::Zip, std::move(text)};
}
CompressionError CompressionError::file_not_found(const fs::path& path) {
    return {Kind::FileNotFound, path_text(path)};
}
CompressionError CompressionError::file_too_large(const fs::path& path, std::uint64_t size, std::uint64_t max) {
    CompressionError e{Kind::FileTooLarge, path_text(path)};
    e.size_ = size;
    e.max_ = max;
    return e;
}
CompressionError CompressionError::directory_traversal(std::string path) {
    return {Kind::DirectoryTraversal, utf8_lossy(path)};
}
CompressionError CompressionError::failed(std::string text) {
    return {Kind::Failed, std::move(text)};
}

std::string CompressionError::text() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + detail_;
        case Kind::Zip: return "ZIP error: " + detail_;
        case Kind::FileNotFound: return "File not found: " + detail_;
        case Kind::FileTooLarge: return fmt::format("File too large: {} (size: {}, max: {})", detail_, size_, max_);
        case Kind::DirectoryTraversal: return "Directory traversal detected: " + detail_;
        case Kind::Failed: return "Compression failed: " + detail_;
    }
    return detail_;
}

double estimate_compression_ratio(const fs::path& path) {
    const std::string_view name = file_name_of(path.native());
    const auto dot = extension_dot(name);
    if (!dot) return 0.6;
    const std::string_view ext = name.substr(*dot + 1);
    if (!is_valid_utf8(ext)) return 0.6;
    static constexpr std::string_view kPacked[] = {"gz",  "xz",  "7z",   "zip", "bz2", "rar", "mp3",
                                                   "mp4", "jpg", "jpeg", "png", "gif", "pdf"};
    static constexpr std::string_view kText[] = {"js", "md", "json", "html", "txt", "csv", "xml", "css", "log"};
    for (auto e : kPacked) {
        if (ext == e) return 1.0;
    }
    for (auto e : kText) {
        if (ext == e) return 0.3;
    }
    return 0.6;
}

bool promises_gain(double ratio) {
    return ratio < 1.0;
}

fs::path compressed_path(const fs::path& source) {
    std::string text = source.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string_view name = file_name_of(text);
    if (name.empty() || name == "." || name == ".." || name == "/") return source;
    const auto dot = extension_dot(name);
    if (dot) text.resize(text.size() - name.size() + *dot);
    return fs::path(text + ".zip");
}

// ---- Compressor ----

Result<CompressionResult, CompressionError> Compressor::compress_file(const fs::path& source,
                                                                      std::stop_token stop) const {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Err(CompressionError::file_not_found(source));
    const fs::path output = compressed_path(source);
    const fs::path parent = output.parent_path();
    if (!parent.empty()) {
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0) {
            if (auto r = create_dirs(parent); !r) return Err(std::move(r).error());
        }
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
    struct stat st {};
    const bool single_file = ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (single_file) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (options_.max_file_size != 0 && size > options_.max_file_size) {
            return Err(CompressionError::file_too_large(source, size, options_.max_file_size));
        }
        items.push_back(
            {source, utf8_lossy(file_name_of(source.native())), size, Item::Kind::File, false, std::nullopt});
    } else {
        Collector collector(options_, items);
        if (auto r = collector.walk(source); !r) return Err(std::move(r).error());
    }

    CompressionResult result;
    for (const auto& item : items) {
        result.source_size += item.size;
        if (item.kind == Item::Kind::File) ++result.file_count;
    }

    const int level = options_.store_only ? 0 : options_.level.deflate_level();
    ZipWriter zip(out.get(), level, ::time(nullptr));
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

Result<DecompressionResult, CompressionError> Compressor::decompress_file(
    const fs::path& archive_path, const std::optional<fs::path>& output_dir) const {
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) != 0) return Err(CompressionError::file_not_found(archive_path));
    const fs::path out_dir = output_dir ? *output_dir : default_output_dir(archive_path);
    struct stat dst {};
    if (::stat(out_dir.c_str(), &dst) != 0) {
        if (auto r = create_dirs(out_dir); !r) return Err(std::move(r).error());
    }

    DecompressionResult result;
    result.output_dir = out_dir;
    UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Err(CompressionError::io(errno));
    struct stat ast {};
    if (::fstat(in.get(), &ast) != 0) return Err(CompressionError::io(errno));
    result.archive_size = static_cast<std::uint64_t>(ast.st_size);

    const Utf8NamesScope utf8_names;
    ReadArchive reader(archive_read_new());
    if (!reader) return Err(CompressionError::zip("cannot allocate the archive reader"));
    archive* a = reader.get();
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
        archive_read_open_fd(a, in.get(), kArchiveBlockSize) != ARCHIVE_OK) {
        return Err(CompressionError::zip(archive_text(a)));
    }

    // The output folder itself may be reached through a link the operator chose; nothing below it is.
    UniqueFd root(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return Err(CompressionError::io(errno));

    const auto expected = announced_entries(in.get(), result.archive_size);
    std::vector<char> buf(kPieceSize);
    for (std::uint64_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) {
            if (expected && index < *expected) {
                const char* text = archive_error_string(a);
                return Err(CompressionError::zip(text ? text : "Invalid central directory"));
            }
            break;
        }
        if (rc < ARCHIVE_WARN) {
            const std::string text = archive_text(a);
            // The central directory is read with the first header.
            if (index == 0 && to_lower_ascii(text).find("central directory") != std::string::npos) {
                return Err(CompressionError::zip(text));
            }
            return Err(CompressionError::failed(fmt::format("Failed to open file {}: {}", index, text)));
        }
        // A damaged, encrypted or unsupported entry shows on its first read: count that as opening it.
        la_ssize_t first = archive_read_data(a, buf.data(), buf.size());
        if (first < 0) {
            return Err(CompressionError::failed(fmt::format("Failed to open file {}: {}", index, archive_text(a))));
        }

        // Names without the UTF-8 mark come through as stored bytes.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) {
            return Err(CompressionError::failed(fmt::format("Failed to open file {}: {}", index, archive_text(a))));
        }
        const std::string stored = raw;
        const std::string name = clean_entry_name(stored);
        if ((!name.empty() && name.front() == '/') || starts_with_drive(name)) {
            return Err(CompressionError::directory_traversal(name));
        }
        const auto parts = name_parts(name);
        if (!stored.empty() && stored.back() == '/') {
            auto dir = open_folder_path(root.get(), parts, parts.size());
            if (!dir) return Err(std::move(dir).error());
            continue;
        }
        if (parts.empty()) return Err(CompressionError::io(EISDIR));
        auto parent = open_folder_path(root.get(), parts, parts.size() - 1);
        if (!parent) return Err(std::move(parent).error());
        // O_NOFOLLOW: a link planted under the entry's name cannot redirect the write; O_NONBLOCK: a
        // planted pipe cannot hang it.
        UniqueFd file(::openat(parent->get(), parts.back().c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!file) return Err(CompressionError::io(errno));
        struct stat fst {};
        if (::fstat(file.get(), &fst) != 0) return Err(CompressionError::io(errno));
        if (!S_ISREG(fst.st_mode)) return Err(CompressionError::io(EINVAL));

        std::uint64_t bytes = 0;
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            // A stored link is written as the plain file its data is: the link's target text.
            const char* target = archive_entry_symlink(entry);
            const std::string_view data = target ? target : "";
            if (auto r = write_bytes(file.get(), data.data(), data.size()); !r) return Err(std::move(r).error());
            bytes = data.size();
        }
        for (la_ssize_t n = first; n != 0; n = archive_read_data(a, buf.data(), buf.size())) {
            if (n < 0) return Err(CompressionError::io_text(archive_text(a)));
            if (auto r = write_bytes(file.get(), buf.data(), static_cast<std::size_t>(n)); !r) {
                return Err(std::move(r).error());
            }
            bytes += static_cast<std::uint64_t>(n);
        }
        if (file.close() != 0) return Err(CompressionError::io(errno));
        result.bytes_extracted += bytes;
        ++result.files_extracted;
    }
    return Ok(std::move(result));
}

}  // namespace vyn
