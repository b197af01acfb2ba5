// The ZIP record layout shared by the writer and the unpacker's end-record reader: record
// signatures, the end records' sizes and fields, and little-endian field access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyn::zip {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;

// End of central directory record: what a 16-bit count or a 32-bit field cannot hold is found
// through the large-archive locator, which sits right before it.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEndMaxCommentSize = 0xFFFF;
constexpr std::size_t kEndDiskEntriesAt = 8;
constexpr std::size_t kEndEntriesAt = 10;
constexpr std::size_t kEndDirectorySizeAt = 12;
constexpr std::size_t kEndDirectoryStartAt = 16;
constexpr std::size_t kEndCommentSizeAt = 20;
constexpr std::uint64_t kEndMaxEntries = 0xFFFF;

constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64LocatorRecordAt = 8;  // where the large-archive end record starts

constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEnd64DiskEntriesAt = 24;
constexpr std::size_t kEnd64EntriesAt = 32;
constexpr std::size_t kEnd64DirectorySizeAt = 40;
constexpr std::size_t kEnd64DirectoryStartAt = 48;

inline void put_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_le32(unsigned char* p, std::uint32_t v) {
    put_le16(p, static_cast<std::uint16_t>(v));
    put_le16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

inline void put_le64(unsigned char* p, std::uint64_t v) {
    put_le32(p, static_cast<std::uint32_t>(v));
    put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint64_t get_le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline bool has_signature(const unsigned char* p, std::uint32_t signature) {
    return get_le(p, 4) == signature;
}

}  // namespace vyn::zip
