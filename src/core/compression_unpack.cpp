// Unpacking a ZIP archive through libarchive. Every file is written by us, component by component
// below the output folder, never following a symbolic link found there.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "core/compression.hpp"
#include "core/compression_common.hpp"
#include "core/zip_format.hpp"

namespace vyn {
namespace fs = std::filesystem;
using compression_detail::create_missing_dirs;
using compression_detail::extension_dot;
using compression_detail::file_name_of;
using compression_detail::kPieceSize;
using compression_detail::write_bytes;

namespace {

constexpr std::size_t kArchiveBlockSize = 8192;

struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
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
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) return Err(CompressionError::io(errno));
    for (std::size_t i = 0; i < count; ++i) {
        auto next = open_subfolder(current.get(), parts[i]);
        if (!next) return Err(std::move(next).error());
        current = std::move(next).value();
    }
    return Ok(std::move(current));
}

// The entry count the end-of-central-directory record announces. libarchive reports a central
// directory it cannot parse as an archive without entries, so the count read is checked against it.
std::optional<std::uint64_t> announced_entries(int fd, std::uint64_t size) {
    const std::uint64_t tail = std::min<std::uint64_t>(size, zip::kEndSize + zip::kEndMaxCommentSize);
    if (tail < zip::kEndSize) return std::nullopt;
    std::vector<unsigned char> buf(tail);
    if (::pread(fd, buf.data(), tail, static_cast<off_t>(size - tail)) != static_cast<ssize_t>(tail)) {
        return std::nullopt;
    }
    for (std::uint64_t i = tail - zip::kEndSize + 1; i-- > 0;) {
        const unsigned char* r = buf.data() + i;
        if (!zip::has_signature(r, zip::kEndSignature)) continue;
        const std::uint64_t count = zip::get_le(r + zip::kEndEntriesAt, 2);
        if (count != zip::kEndMaxEntries || i < zip::kEnd64LocatorSize) return count;
        const unsigned char* loc = r - zip::kEnd64LocatorSize;
        if (!zip::has_signature(loc, zip::kEnd64LocatorSignature)) return count;
        unsigned char rec[zip::kEnd64Size];
        const auto rec_at = static_cast<off_t>(zip::get_le(loc + zip::kEnd64LocatorRecordAt, 8));
        if (::pread(fd, rec, sizeof rec, rec_at) != static_cast<ssize_t>(sizeof rec) ||
            !zip::has_signature(rec, zip::kEnd64Signature)) {
            return count;
        }
        return zip::get_le(rec + zip::kEnd64EntriesAt, 8);
    }
    return std::nullopt;
}

// An archive of no entries is its end record alone. libarchive refuses one (it wants something
// before the record), but packing a folder with nothing to pack writes exactly that.
bool is_empty_archive(int fd, std::uint64_t size) {
    if (size < zip::kEndSize || size > zip::kEndSize + zip::kEndMaxCommentSize) return false;
    unsigned char r[zip::kEndSize];
    if (::pread(fd, r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
    return zip::has_signature(r, zip::kEndSignature) && zip::get_le(r + zip::kEndDiskEntriesAt, 2) == 0 &&
           zip::get_le(r + zip::kEndEntriesAt, 2) == 0 && zip::get_le(r + zip::kEndDirectorySizeAt, 4) == 0 &&
           zip::get_le(r + zip::kEndDirectoryStartAt, 4) == 0 &&
           zip::get_le(r + zip::kEndCommentSizeAt, 2) == size - zip::kEndSize;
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

// An entry's header as read: the name as stored and, for a stored link, the text it points to.
struct StoredEntry {
    std::string name;
    std::optional<std::string> link_target;
};

// Reads the entries of an archive one after the other, and the data of the current one in pieces.
class EntryReader {
public:
    EntryReader() : archive_(archive_read_new()), piece_(kPieceSize) {}

    Result<void, CompressionError> open(int fd, std::uint64_t size) {
        archive* a = archive_.get();
        if (!a) return Err(CompressionError::zip("cannot allocate the archive reader"));
        if (is_empty_archive(fd, size)) {
            empty_ = true;
            return ok();
        }
        if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
            archive_read_open_fd(a, fd, kArchiveBlockSize) != ARCHIVE_OK) {
            return Err(CompressionError::zip(archive_text(a)));
        }
        announced_ = announced_entries(fd, size);
        return ok();
    }

    // The next entry's header, nothing at the end of the archive. Its first piece of data is read
    // too: a damaged, encrypted or unsupported entry shows there, and counts as failing to open.
    Result<std::optional<StoredEntry>, CompressionError> next() {
        archive* a = archive_.get();
        if (empty_) return Ok(std::optional<StoredEntry>());
        const std::uint64_t index = index_++;
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) {
            if (announced_ && index < *announced_) {
                const char* text = archive_error_string(a);
                return Err(CompressionError::zip(text ? text : "Invalid central directory"));
            }
            return Ok(std::optional<StoredEntry>());
        }
        if (rc < ARCHIVE_WARN) {
            const std::string text = archive_text(a);
            // The central directory is read with the first header.
            if (index == 0 && to_lower_ascii(text).find("central directory") != std::string::npos) {
                return Err(CompressionError::zip(text));
            }
            return Err(open_failure(index));
        }
        first_piece_ = archive_read_data(a, piece_.data(), piece_.size());
        if (*first_piece_ < 0) return Err(open_failure(index));

        // Names without the UTF-8 mark come through as stored bytes.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) return Err(open_failure(index));
        StoredEntry stored{raw, std::nullopt};
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            stored.link_target = target ? target : "";
        }
        return Ok(std::optional<StoredEntry>(std::move(stored)));
    }

    // The current entry's next piece of data; empty at its end.
    Result<std::string_view, CompressionError> next_piece() {
        const la_ssize_t n = first_piece_ ? *std::exchange(first_piece_, std::nullopt)
                                          : archive_read_data(archive_.get(), piece_.data(), piece_.size());
        if (n < 0) return Err(CompressionError::io_text(archive_text(archive_.get())));
        return Ok(std::string_view(piece_.data(), static_cast<std::size_t>(n)));
    }

private:
    CompressionError open_failure(std::uint64_t index) const {
        return CompressionError::failed(fmt::format("Failed to open file {}: {}", index, archive_text(archive_.get())));
    }

    ReadArchive archive_;
    std::vector<char> piece_;
    std::optional<la_ssize_t> first_piece_;
    std::optional<std::uint64_t> announced_;
    std::uint64_t index_ = 0;
    bool empty_ = false;
};

// Where an entry lands: the parts of its cleaned name below the output folder. Absolute names and
// drive letters are refused.
Result<std::vector<std::string>, CompressionError> landing_parts(const std::string& stored) {
    const std::string name = clean_entry_name(stored);
    if ((!name.empty() && name.front() == '/') || starts_with_drive(name)) {
        return Err(CompressionError::directory_traversal(name));
    }
    return Ok(name_parts(name));
}

// Writes a file entry below `root`: the bytes written.
Result<std::uint64_t, CompressionError> write_file_entry(int root, const std::vector<std::string>& parts,
                                                         const StoredEntry& entry, EntryReader& reader) {
    if (parts.empty()) return Err(CompressionError::io(EISDIR));
    auto parent = open_folder_path(root, parts, parts.size() - 1);
    if (!parent) return Err(std::move(parent).error());
    // O_NOFOLLOW: a link planted under the entry's name cannot redirect the write; O_NONBLOCK: a
    // planted pipe cannot hang it.
    UniqueFd file(::openat(parent->get(), parts.back().c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file) return Err(CompressionError::io(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Err(CompressionError::io(errno));
    if (!S_ISREG(st.st_mode)) return Err(CompressionError::io(EINVAL));

    std::uint64_t bytes = 0;
    if (entry.link_target) {
        // A stored link is written as the plain file its data is: the link's target text.
        const std::string& target = *entry.link_target;
        if (auto r = write_bytes(file.get(), std::as_bytes(std::span(target))); !r) return Err(std::move(r).error());
        bytes = target.size();
    }
    for (;;) {
        auto piece = reader.next_piece();
        if (!piece) return Err(std::move(piece).error());
        if (piece->empty()) break;
        if (auto r = write_bytes(file.get(), std::as_bytes(std::span(*piece))); !r) return Err(std::move(r).error());
        bytes += piece->size();
    }
    if (file.close() != 0) return Err(CompressionError::io(errno));
    return Ok(bytes);
}

// Writes one entry below `root`: a folder entry creates its folders (nothing returned), a file
// entry its file (the bytes written).
Result<std::optional<std::uint64_t>, CompressionError> write_entry(int root, const StoredEntry& entry,
                                                                   EntryReader& reader) {
    auto parts = landing_parts(entry.name);
    if (!parts) return Err(std::move(parts).error());
    if (!entry.name.empty() && entry.name.back() == '/') {
        auto dir = open_folder_path(root, *parts, parts->size());
        if (!dir) return Err(std::move(dir).error());
        return Ok(std::optional<std::uint64_t>());
    }
    auto bytes = write_file_entry(root, *parts, entry, reader);
    if (!bytes) return Err(std::move(bytes).error());
    return Ok(std::optional<std::uint64_t>(*bytes));
}

}  // namespace

Result<DecompressionResult, CompressionError> Compressor::decompress_file(
    const fs::path& archive_path, const std::optional<fs::path>& output_dir) const {
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) != 0) return Err(CompressionError::file_not_found(archive_path));
    const fs::path out_dir = output_dir ? *output_dir : default_output_dir(archive_path);
    if (auto r = create_missing_dirs(out_dir); !r) return Err(std::move(r).error());

    DecompressionResult result;
    result.output_dir = out_dir;
    UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Err(CompressionError::io(errno));
    struct stat ast {};
    if (::fstat(in.get(), &ast) != 0) return Err(CompressionError::io(errno));
    result.archive_size = static_cast<std::uint64_t>(ast.st_size);

    const Utf8NamesScope utf8_names;
    EntryReader reader;
    if (auto r = reader.open(in.get(), result.archive_size); !r) return Err(std::move(r).error());
    // The output folder itself may be reached through a link the operator chose; nothing below it is.
    UniqueFd root(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return Err(CompressionError::io(errno));

    for (;;) {
        auto entry = reader.next();
        if (!entry) return Err(std::move(entry).error());
        if (!*entry) return Ok(std::move(result));
        auto written = write_entry(root.get(), **entry, reader);
        if (!written) return Err(std::move(written).error());
        if (!*written) continue;  // a folder
        result.bytes_extracted += **written;
        ++result.files_extracted;
    }
}

}  // namespace vyn
