// Writes a ZIP archive to an open file: stored or Deflate file entries, folder entries, UTF-8 names,
// Unix permissions, no large-file (ZIP64) entries. Our own writer so the Deflate settings are ours.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/compression.hpp"

namespace vyn {

class ZipWriter {
public:
    // Without the large-file option one entry holds at most this many bytes, packed or not.
    static constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFFull;
    static constexpr const char* kLargeFileRefusal = "Large file option has not been set";

    // `fd` is a new, empty regular file; it stays owned by the caller. Level 0 stores file entries.
    ZipWriter(int fd, int level, time_t mtime);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Folder entry: `name` ends with "/", no data.
    Result<void, CompressionError> add_folder(const std::string& name);
    // File entry: begin_file, any number of write calls, end_file.
    Result<void, CompressionError> begin_file(const std::string& name);
    Result<void, CompressionError> write(const char* data, std::size_t size);
    Result<void, CompressionError> end_file();
    // Central directory and end record; the write buffer is flushed.
    Result<void, CompressionError> finish();

private:
    struct CentralEntry {
        std::string name;
        std::uint16_t flags;
        std::uint16_t method;
        std::uint16_t version_needed;
        std::uint32_t crc;
        std::uint32_t compressed;
        std::uint32_t uncompressed;
        std::uint32_t external_attrs;
        std::uint32_t offset;
    };

    Result<void, CompressionError> start_entry(const std::string& name, bool folder);
    Result<void, CompressionError> put(const void* data, std::size_t size);
    Result<void, CompressionError> flush();
    Result<void, CompressionError> deflate_into_buffer(int flush_mode);
    Result<void, CompressionError> count_packed(std::size_t bytes);
    Result<void, CompressionError> reset_deflate();

    int fd_;
    int level_;
    std::uint32_t dos_time_;
    std::uint32_t unix_time_;
    std::vector<unsigned char> buf_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;  // bytes of the archive so far, buffered ones included

    z_stream zs_{};
    bool zs_ready_ = false;
    bool in_file_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t plain_bytes_ = 0;
    std::uint64_t packed_bytes_ = 0;
    std::vector<CentralEntry> entries_;
};

}  // namespace vyn
