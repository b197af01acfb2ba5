// ZIP packing of a job's source (a file or a folder) into a temporary archive beside it, unpacking of
// an archive that arrived at a local destination, and the guesses that decide whether packing pays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace vyn {

// Strength of packed entries: Fast 1, Default 6, Best 9, Custom n (held at 9).
struct CompressionLevel {
    enum class Kind { Fast, Default, Best, Custom };
    Kind kind = Kind::Default;
    std::uint8_t custom = 0;

    static CompressionLevel fast() { return {Kind::Fast, 0}; }
    static CompressionLevel normal() { return {Kind::Default, 0}; }
    static CompressionLevel best() { return {Kind::Best, 0}; }
    static CompressionLevel with(std::uint8_t n) { return {Kind::Custom, n}; }

    // The Deflate level written into entries.
    int deflate_level() const;
};

// The level a job's compression_level selects: 1-3 Fast, 7-9 Best, anything else or none Default.
CompressionLevel level_for_job(std::optional<std::uint8_t> compression_level);

// A job packs unless its compression setting, lower-cased, is exactly "none".
bool compression_enabled(std::string_view compression_setting);

struct CompressionOptions {
    std::uint64_t max_file_size = 0;  // 0: no limit
    CompressionLevel level;
    bool store_only = false;
    bool include_hidden = false;
    bool follow_symlinks = false;
};

struct CompressionResult {
    std::filesystem::path output_path;
    std::uint64_t source_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t file_count = 0;
    double compression_ratio = 1.0;
    bool size_reduced = false;
};

// Whole percent saved by packing: 0 when the archive is not smaller or the source is empty.
std::uint64_t reduction_percent(const CompressionResult& result);

struct DecompressionResult {
    std::filesystem::path output_dir;
    std::uint64_t archive_size = 0;
    std::uint64_t bytes_extracted = 0;
    std::uint64_t files_extracted = 0;
};

class CompressionError {
public:
    enum class Kind { Io, Zip, FileNotFound, FileTooLarge, DirectoryTraversal, Failed };

    static CompressionError io(int err);
    static CompressionError io_text(std::string text);
    static CompressionError zip(std::string text);
    static CompressionError file_not_found(const std::filesystem::path& path);
    static CompressionError file_too_large(const std::filesystem::path& path, std::uint64_t size, std::uint64_t max);
    static CompressionError directory_traversal(std::string path);
    static CompressionError failed(std::string text);

    Kind kind() const { return kind_; }
    // The carried text: the OS or library text, or the path as text.
    const std::string& detail() const { return detail_; }
    // "I/O error: {}", "ZIP error: {}", "File not found: {}", "File too large: {} (size: {}, max: {})",
    // "Directory traversal detected: {}", "Compression failed: {}".
    std::string text() const;

private:
    CompressionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    std::uint64_t size_ = 0;
    std::uint64_t max_ = 0;
};

// Expected packed size as a fraction of the original, from the file name's extension alone.
// Only 1.0 (already compressed formats) means packing brings nothing.
double estimate_compression_ratio(const std::filesystem::path& path);

// True when the estimate promises a gain (below 1.0; not-a-number promises none).
bool promises_gain(double ratio);

// The archive path for a source: its extension replaced by "zip", or ".zip" appended.
std::filesystem::path compressed_path(const std::filesystem::path& source);

class Compressor {
public:
    // The clock's wall time is every packed entry's time; it must outlive the compressor.
    explicit Compressor(CompressionOptions options = {}, const Clock& clock = real_clock())
        : options_(options), clock_(&clock) {}

    // Packs into compressed_path(source), creating missing parent folders.
    Result<CompressionResult, CompressionError> compress_file(const std::filesystem::path& source,
                                                              std::stop_token stop = {}) const;

    // Packs into `output`, which must not exist yet; on failure, and when `stop` ends the packing
    // ("Compression failed: cancelled"), the partial archive is removed.
    Result<CompressionResult, CompressionError> compress_to_zip(const std::filesystem::path& source,
                                                                const std::filesystem::path& output,
                                                                std::stop_token stop = {}) const;

    // Unpacks into `output_dir`, or by default the archive path without its extension. Entries never
    // land outside that folder and no symbolic link inside it is followed.
    Result<DecompressionResult, CompressionError> decompress_file(
        const std::filesystem::path& archive, const std::optional<std::filesystem::path>& output_dir = {}) const;

    const CompressionOptions& options() const { return options_; }

private:
    CompressionOptions options_;
    const Clock* clock_;
};

}  // namespace vyn
