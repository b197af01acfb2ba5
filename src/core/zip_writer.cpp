// ZIP writing over zlib's raw Deflate. Local headers are written with zero sizes and patched in
// place once the entry's data is out (the archive is a regular file we created), so no entry needs
// a data descriptor.
#include "core/zip_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/compression_common.hpp"
#include "core/zip_format.hpp"

namespace vyn {
namespace {

using zip::put_le16;
using zip::put_le32;
using zip::put_le64;

// put and deflate_into_buffer both flush as soon as the buffer is full, so each starts with at
// least one free byte. deflate depends on that, because it makes no progress with avail_out at 0.
constexpr std::size_t kWriteBufferSize = 8192;
constexpr std::uint64_t kMaxField32 = 0xFFFFFFFFull;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagMaximum = 1u << 1;
constexpr std::uint16_t kFlagFast = 1u << 2;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
// The high byte names the host system. With 3 (Unix), readers take the top 16 bits of the external
// attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = 3u << 8;
constexpr std::uint16_t kVersionStored = 10;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kFolderMode = 040755;
constexpr std::uint32_t kDosFolderAttr = 0x10;
constexpr std::size_t kLocalHeaderSize = 30;
// The CRC is followed directly by the packed and plain sizes, so end_file can patch all three with
// one 12-byte write.
constexpr std::size_t kCrcFieldOffset = 14;
constexpr std::uint16_t kTimestampExtraId = 0x5455;  // "UT": the exact modification time
constexpr std::uint16_t kTimestampExtraSize = 9;     // id, size, flags, mtime

// zlib at memLevel 9 (a 64 Ki-entry hash table and a 32 KiB symbol buffer, as Info-ZIP uses). For
// level 6 the lazy-match threshold goes from 16 to 18: measured on log text this packs about 0.3%
// smaller than `zip -6` for about 1% more time, while a longer hash chain cost 7-15% for a similar
// gain. Other levels keep zlib's own tables.
constexpr int kMemLevel = 9;
constexpr int kTunedLevel = 6;
constexpr int kGoodLength = 8;
constexpr int kMaxLazy = 18;
constexpr int kNiceLength = 128;
constexpr int kMaxChain = 128;

// Date and time fields in UTC; the format cannot hold times before 1980.
std::uint32_t dos_time(time_t t) {
    // The date goes in the high half and the time in the low half, with seconds halved. 2024-03-05
    // 10:20:31 gives (44 << 9 | 3 << 5 | 5) = 0x5865 and (10 << 11 | 20 << 5 | 15) = 0x528F, so
    // 0x5865528F, which reads back as 10:20:30.
    struct tm tm {};
    if (!::gmtime_r(&t, &tm) || tm.tm_year < 80) return 0x00210000u;  // 1980-01-01 00:00:00
    // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits.
    if (tm.tm_year > 207) return 0xFF9FBF7Du;                         // 2107-12-31 23:59:58
    const auto date = static_cast<std::uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    const auto time = static_cast<std::uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return date << 16 | time;
}

using TimestampExtra = std::array<unsigned char, kTimestampExtraSize>;

// The extra field both headers of an entry carry: the exact modification time.
TimestampExtra timestamp_extra(std::uint32_t unix_time) {
    TimestampExtra extra{};
    put_le16(extra.data(), kTimestampExtraId);
    // The stored size leaves out the id and the size field themselves: 9 - 4 = 5 bytes, one for
    // flags and four for the time.
    put_le16(extra.data() + 2, kTimestampExtraSize - 4);
    extra[4] = 1;  // modification time present
    put_le32(extra.data() + 5, unix_time);
    return extra;
}

// These bits only tell readers how hard the data was compressed; unpacking does not need them.
// Levels 3 to 7 set neither bit.
std::uint16_t level_flags(int level) {
    if (level >= 8) return kFlagMaximum;
    if (level <= 2) return kFlagFast;
    return 0;
}

// Keeps the detail text but changes the kind, so a failed write of a header or end record is
// reported as a ZIP error, while a failed write of entry data keeps its own kind.
CompressionError as_zip(CompressionError e) {
    return CompressionError::zip(e.detail());
}

}  // namespace

// Both forms of the time are computed once, so every entry carries the same stamp and its local
// and central headers agree. offset_ starts at 0, which is why the file must be empty: entry
// offsets double as file positions in end_file.
ZipWriter::ZipWriter(int fd, int level, time_t mtime)
    : fd_(fd),
      level_(level),
      dos_time_(dos_time(mtime)),
      unix_time_(static_cast<std::uint32_t>(mtime)),
      buf_(kWriteBufferSize) {}

// Only a stream that was initialised is released. Buffered bytes are not written here, and the
// descriptor stays open.
ZipWriter::~ZipWriter() {
    if (zs_ready_) deflateEnd(&zs_);
}

// Copies in pieces and flushes whenever the buffer fills: with 8180 bytes used, a 30-byte header
// goes in as 12 bytes, a flush, then 18. offset_ moves when bytes are buffered, not when they
// reach the file, so it is the right position for the next header at any time.
Result<void, CompressionError> ZipWriter::put(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const std::size_t n = std::min(size, buf_.size() - used_);
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
        offset_ += n;
        p += n;
        size -= n;
        if (used_ == buf_.size()) {
            if (auto r = flush(); !r) return r;
        }
    }
    return ok();
}

Result<void, CompressionError> ZipWriter::flush() {
    if (auto r = compression_detail::write_bytes(fd_, std::as_bytes(std::span(buf_.data(), used_))); !r) return r;
    used_ = 0;
    return ok();
}

// Keeps the packed size within 32 bits, which the cast to `compressed` in end_file relies on.
Result<void, CompressionError> ZipWriter::count_packed(std::size_t bytes) {
    packed_bytes_ += bytes;
    if (packed_bytes_ > kMaxEntryBytes) return Err(CompressionError::io_text(kLargeFileRefusal));
    return ok();
}

Result<void, CompressionError> ZipWriter::reset_deflate() {
    if (!zs_ready_) {
        // Negative window bits select raw Deflate without the zlib header and trailer, as ZIP
        // entries require. The stream is set up at the first deflated entry and reused for later
        // ones.
        if (deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
            return Err(CompressionError::zip("cannot initialise the Deflate compressor"));
        }
        zs_ready_ = true;
    } else if (deflateReset(&zs_) != Z_OK) {
        return Err(CompressionError::zip("cannot reset the Deflate compressor"));
    }
    // A reset restores the level's own table, so the tuning is applied for every entry.
    if (level_ == kTunedLevel && deflateTune(&zs_, kGoodLength, kMaxLazy, kNiceLength, kMaxChain) != Z_OK) {
        return Err(CompressionError::zip("cannot tune the Deflate compressor"));
    }
    return ok();
}

// Runs deflate over the pending input straight into the write buffer.
Result<void, CompressionError> ZipWriter::deflate_into_buffer(int flush_mode) {
    for (;;) {
        zs_.next_out = buf_.data() + used_;
        zs_.avail_out = static_cast<uInt>(buf_.size() - used_);
        const int rc = deflate(&zs_, flush_mode);
        // Z_BUF_ERROR is let through on purpose: it only means there was nothing to do, as after
        // an empty write or when the previous round ended exactly at the buffer's end.
        if (rc == Z_STREAM_ERROR) return Err(CompressionError::io_text("Deflate stream error"));
        // Free space before the call minus free space after it: with 8000 bytes used and avail_out
        // going from 192 to 50, 142 bytes were produced.
        const std::size_t produced = buf_.size() - used_ - zs_.avail_out;
        used_ += produced;
        offset_ += produced;
        if (auto r = count_packed(produced); !r) return r;
        if (used_ == buf_.size()) {
            if (auto r = flush(); !r) return r;
        }
        // When finishing, only Z_STREAM_END means all output is out. Otherwise the input must be
        // used up and room must be left over, since avail_out at 0 can mean zlib still holds
        // output; the loop then goes on with the flushed buffer.
        if (flush_mode == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return ok();
    }
}

Result<void, CompressionError> ZipWriter::start_entry(const std::string& name, bool folder) {
    // The name length is a 16-bit header field. This check and the next come before any byte is
    // put, so a refused entry leaves the archive as it was.
    if (name.size() > 0xFFFF) return Err(CompressionError::zip("Entry name too long: " + name));
    // Without the large-file option no entry can start beyond 4 GiB.
    if (offset_ > kMaxField32) return Err(CompressionError::zip("Archives > 4GB require Zip64 extensions"));
    const bool deflated = !folder && level_ != 0;
    CentralEntry e{};
    e.name = name;
    e.flags = static_cast<std::uint16_t>(kFlagUtf8 | (deflated ? level_flags(level_) : 0));
    e.method = deflated ? kMethodDeflate : kMethodStored;
    e.version_needed = deflated || folder ? kVersionDeflate : kVersionStored;
    // The Unix mode sits in the top 16 bits: files get 0x81A40000, and folders 0x41ED0010 with the
    // DOS folder bit included.
    e.external_attrs = folder ? (kFolderMode << 16 | kDosFolderAttr) : kFileMode << 16;
    // Must be taken before the header is put, because put advances offset_.
    e.offset = static_cast<std::uint32_t>(offset_);

    unsigned char h[kLocalHeaderSize] = {};
    put_le32(h, zip::kLocalHeaderSignature);
    put_le16(h + 4, e.version_needed);
    put_le16(h + 6, e.flags);
    put_le16(h + 8, e.method);
    // The low half comes first in little-endian order, so this one call fills the time at 10 and
    // the date at 12.
    put_le32(h + 10, dos_time_);
    // crc and sizes (14..25) stay 0 until the entry ends
    put_le16(h + 26, static_cast<std::uint16_t>(name.size()));
    put_le16(h + 28, kTimestampExtraSize);
    const TimestampExtra extra = timestamp_extra(unix_time_);
    if (auto r = put(h, kLocalHeaderSize); !r) return Err(as_zip(std::move(r).error()));
    if (auto r = put(name.data(), name.size()); !r) return Err(as_zip(std::move(r).error()));
    if (auto r = put(extra.data(), extra.size()); !r) return Err(as_zip(std::move(r).error()));

    // From here on write and end_file work on entries_.back(), and finish lists the entry in the
    // directory.
    entries_.push_back(std::move(e));
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    plain_bytes_ = 0;
    packed_bytes_ = 0;
    if (deflated) {
        if (auto r = reset_deflate(); !r) return r;
    }
    return ok();
}

Result<void, CompressionError> ZipWriter::add_folder(const std::string& name) {
    // A folder has no data, so the zero CRC and sizes of its local header are already final and
    // need no patching.
    return start_entry(name, true);
}

Result<void, CompressionError> ZipWriter::begin_file(const std::string& name) {
    if (auto r = start_entry(name, false); !r) return r;
    in_file_ = true;
    return ok();
}

Result<void, CompressionError> ZipWriter::write(const char* data, std::size_t size) {
    if (!in_file_) return Err(CompressionError::io_text("no entry is open"));
    // Checked before the CRC or any output changes: after 4294967290 bytes, 5 more are accepted
    // and 6 are refused.
    if (plain_bytes_ + size > kMaxEntryBytes) return Err(CompressionError::io_text(kLargeFileRefusal));
    plain_bytes_ += size;
    // The CRC covers the plain bytes, whichever method stores them.
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(data), size));
    if (entries_.back().method == kMethodStored) {
        if (auto r = count_packed(size); !r) return r;
        return put(data, size);
    }
    // zlib's input pointer is not const by default, but deflate does not modify the input.
    // deflate_into_buffer succeeds only once all of it is consumed, so the caller may reuse `data`
    // after that.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(size);
    return deflate_into_buffer(Z_NO_FLUSH);
}

Result<void, CompressionError> ZipWriter::end_file() {
    if (!in_file_) return Err(CompressionError::io_text("no entry is open"));
    // Cleared before the work that can fail, so after an error the entry accepts no more writes
    // and cannot be ended twice.
    in_file_ = false;
    CentralEntry& e = entries_.back();
    if (e.method == kMethodDeflate) {
        // No input is left to add; Z_FINISH drains what zlib holds and writes the final block.
        // Even an empty deflated file therefore has a packed size above 0.
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        if (auto r = deflate_into_buffer(Z_FINISH); !r) return r;
    }
    e.crc = crc_;
    e.compressed = static_cast<std::uint32_t>(packed_bytes_);
    e.uncompressed = static_cast<std::uint32_t>(plain_bytes_);
    // The local header may still be in the buffer. Patching the file first would let a later flush
    // write the zero fields over the patched ones.
    if (auto r = flush(); !r) return r;
    unsigned char fields[12];
    put_le32(fields, e.crc);
    put_le32(fields + 4, e.compressed);
    put_le32(fields + 8, e.uncompressed);
    // For an entry at offset 100 this patches bytes 114 to 125. pwrite leaves the file position
    // alone, so later flushes still append at the end.
    const off_t at = static_cast<off_t>(e.offset + kCrcFieldOffset);
    const ssize_t n = ::pwrite(fd_, fields, sizeof fields, at);
    if (n < 0) return Err(CompressionError::io(errno));
    if (n != static_cast<ssize_t>(sizeof fields)) return Err(CompressionError::io(EIO));
    return ok();
}

Result<void, CompressionError> ZipWriter::finish() {
    if (in_file_) return Err(CompressionError::zip("an entry is still open"));
    // Taken before the first directory header is put; cd_end is likewise taken before the end
    // records, so their difference covers the central headers alone.
    const std::uint64_t cd_start = offset_;
    for (const auto& e : entries_) {
        unsigned char h[46] = {};
        put_le32(h, zip::kCentralHeaderSignature);
        put_le16(h + 4, kMadeByUnix | kVersionDeflate);
        put_le16(h + 6, e.version_needed);
        put_le16(h + 8, e.flags);
        put_le16(h + 10, e.method);
        put_le32(h + 12, dos_time_);
        put_le32(h + 16, e.crc);
        put_le32(h + 20, e.compressed);
        put_le32(h + 24, e.uncompressed);
        put_le16(h + 28, static_cast<std::uint16_t>(e.name.size()));
        put_le16(h + 30, kTimestampExtraSize);
        // comment length, disk number, internal attributes: 0
        put_le32(h + 38, e.external_attrs);
        put_le32(h + 42, e.offset);
        const TimestampExtra extra = timestamp_extra(unix_time_);
        if (auto r = put(h, sizeof h); !r) return Err(as_zip(std::move(r).error()));
        if (auto r = put(e.name.data(), e.name.size()); !r) return Err(as_zip(std::move(r).error()));
        if (auto r = put(extra.data(), extra.size()); !r) return Err(as_zip(std::move(r).error()));
    }
    const std::uint64_t cd_end = offset_;
    const std::uint64_t cd_size = cd_end - cd_start;
    const std::uint64_t count = entries_.size();
    // More entries than the end record counts, or a directory past 4 GiB (the last entry may
    // cross it): the end record points on to the large-archive end record, as readers expect.
    if (count > zip::kEndMaxEntries || cd_start > kMaxField32 || cd_size > kMaxField32) {
        unsigned char z[zip::kEnd64Size] = {};
        put_le32(z, zip::kEnd64Signature);
        // This size leaves out the signature and the size field itself: 56 - 12 = 44.
        put_le64(z + 4, sizeof z - 12);
        put_le16(z + 12, kMadeByUnix | 45);
        put_le16(z + 14, 45);
        put_le64(z + zip::kEnd64DiskEntriesAt, count);
        put_le64(z + zip::kEnd64EntriesAt, count);
        put_le64(z + zip::kEnd64DirectorySizeAt, cd_size);
        put_le64(z + zip::kEnd64DirectoryStartAt, cd_start);
        unsigned char loc[zip::kEnd64LocatorSize] = {};
        put_le32(loc, zip::kEnd64LocatorSignature);
        // cd_end is where the large-archive end record begins, because it is put right after the
        // directory and ahead of this locator.
        put_le64(loc + zip::kEnd64LocatorRecordAt, cd_end);
        put_le32(loc + 16, 1);
        if (auto r = put(z, sizeof z); !r) return Err(as_zip(std::move(r).error()));
        if (auto r = put(loc, sizeof loc); !r) return Err(as_zip(std::move(r).error()));
    }
    unsigned char end[zip::kEndSize] = {};
    put_le32(end, zip::kEndSignature);
    // A value too large for its field is written as all ones, which sends readers to the 64-bit
    // record. 70000 entries give 65535 here and 70000 there; a bare cast would give 4464.
    put_le16(end + zip::kEndDiskEntriesAt, static_cast<std::uint16_t>(std::min(count, zip::kEndMaxEntries)));
    put_le16(end + zip::kEndEntriesAt, static_cast<std::uint16_t>(std::min(count, zip::kEndMaxEntries)));
    put_le32(end + zip::kEndDirectorySizeAt, static_cast<std::uint32_t>(std::min(cd_size, kMaxField32)));
    put_le32(end + zip::kEndDirectoryStartAt, static_cast<std::uint32_t>(std::min(cd_start, kMaxField32)));
    if (auto r = put(end, sizeof end); !r) return Err(as_zip(std::move(r).error()));
    // The end of the archive may exist only in the buffer until this flush, and the destructor
    // would drop it.
    if (auto r = flush(); !r) return Err(as_zip(std::move(r).error()));
    return ok();
}

}  // namespace vyn
