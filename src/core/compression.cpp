// The parts of compression every caller shares: levels, the packing decision, error texts and the
// archive name for a source; and the helpers packing, unpacking and the estimate have in common.
#include "core/compression.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/compression_common.hpp"

namespace vyn {
namespace fs = std::filesystem;

namespace compression_detail {

// The result is for messages only: once bytes have been replaced, the text may no longer name the
// file on disk.
std::string path_text(const fs::path& p) {
    return utf8_lossy(p.native());
}

// The result is a view into the caller's text and must not outlive it. The loop keeps the last
// character, so "/" yields an empty name, while "a/reports//" yields "reports".
std::string_view file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "data.tar.gz" gives 8, so only ".gz" counts as the extension; ".bashrc" gives nothing, and
// "notes." gives 5 with an empty extension after the dot.
std::optional<std::size_t> extension_dot(std::string_view name) {
    if (name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

Result<void, CompressionError> create_missing_dirs(const fs::path& dir) {
    // Anything that exists passes here, even a regular file; the caller then fails when it opens
    // the path as a folder or creates something below it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return ok();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err(CompressionError::io(ec.value()));
    return ok();
}

Result<void, CompressionError> write_bytes(int fd, std::span<const std::byte> data) {
    auto written = write_all(fd, data);
    if (!written) return Err(CompressionError::io(written.error()));
    return ok();
}

}  // namespace compression_detail

using compression_detail::extension_dot;
using compression_detail::file_name_of;
using compression_detail::path_text;

int CompressionLevel::deflate_level() const {
    switch (kind) {
        case Kind::Fast: return 1;
        case Kind::Default: return 6;
        case Kind::Best: return 9;
        // Only the upper end is clamped: 12 becomes 9, but 0 stays 0, the same level that
        // store_only selects when packing.
        case Kind::Custom: return custom > 9 ? 9 : custom;
    }
    return 6;
}

// Values outside the scale are not clamped to the nearest end: 10 selects Default, not Best, just
// as 0 does.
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
    // This guards both the division by zero and the unsigned subtraction below, which would wrap
    // for an archive larger than its source.
    if (result.source_size == 0 || result.compressed_size >= result.source_size) return 0;
    const double saved = static_cast<double>(result.source_size - result.compressed_size);
    // The cast drops the fraction: 1000 bytes packed to 335 save 66.5 percent and report 66, so a
    // saving below one percent reports 0.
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
// Only this factory fills size_ and max_; for the other kinds they stay 0, and text() does not
// print them.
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

// A source already ending in ".zip" maps to itself, so the exclusive creation in compress_to_zip
// refuses it instead of overwriting it.
fs::path compressed_path(const fs::path& source) {
    std::string text = source.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string_view name = file_name_of(text);
    if (name.empty() || name == "." || name == ".." || name == "/") return source;
    const auto dot = extension_dot(name);
    // With trailing slashes gone, the name is the tail of the text, so this cuts at the name's own
    // dot and ignores dots in folder names. For "/data/report.txt", 16 - 10 + 6 leaves the 12
    // characters of "/data/report".
    if (dot) text.resize(text.size() - name.size() + *dot);
    return fs::path(text + ".zip");
}

}  // namespace vyn
