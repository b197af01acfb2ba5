// Builds ZIP archives byte by byte for tests: any entry name, any method number, link entries.
// Entry data is given already compressed; crc32 is of the uncompressed data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vyn::test {

inline std::uint32_t crc32_of(const std::string& data) {
    // crc32_z takes the length as size_t, so it is not narrowed; 0 starts a new sum.
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Bytes that Deflate cannot shrink (xorshift), so packed data fills write buffers quickly.
inline std::string incompressible(std::size_t size) {
    std::string s(size, '\0');
    // The seed must not be zero, since xorshift would then give only zeros. Being fixed, it yields
    // the same bytes on each run.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// add appends a local header and data to out_ and remembers an Entry; finish writes the central
// directory from those entries. Call finish once, after the last add, because it appends to the
// same buffer.
class ZipBuilder {
public:
    static constexpr std::uint16_t kStored = 0;
    static constexpr std::uint16_t kBzip2 = 12;
    static constexpr std::uint16_t kZstd = 93;
    static constexpr std::uint16_t kXz = 95;

    // `mode` is the Unix mode kept in the external attributes (0120777 marks a link).
    void add(const std::string& name, const std::string& plain, std::uint16_t method = kStored,
             const std::string& packed = {}, std::uint32_t mode = 0100644) {
        // For stored entries packed is ignored. For other methods the caller must supply it, or
        // the entry's compressed size is 0.
        const std::string& data = method == kStored ? plain : packed;
        Entry e{name,
                method,
                crc32_of(plain),
                static_cast<std::uint32_t>(data.size()),
                static_cast<std::uint32_t>(plain.size()),
                static_cast<std::uint32_t>(out_.size()),
                mode};
        u32(0x04034b50);
        u16(20);
        // Flag bit 11 marks the name as UTF-8.
        u16(0x0800);
        u16(method);
        u16(0);
        u16(0x5B21);  // 2025-09-01
        u32(e.crc);
        u32(e.csize);
        u32(e.usize);
        u16(static_cast<std::uint16_t>(name.size()));
        u16(0);
        out_ += name;
        out_ += data;
        entries_.push_back(e);
    }

    std::string finish() {
        const auto cd_start = static_cast<std::uint32_t>(out_.size());
        // The directory repeats the local headers' values in the same order, and adds the mode and
        // the offset at which each local header starts.
        for (const auto& e : entries_) {
            u32(0x02014b50);
            u16(0x0314);  // made by Unix, version 2.0
            u16(20);
            u16(0x0800);
            u16(e.method);
            u16(0);
            u16(0x5B21);
            u32(e.crc);
            u32(e.csize);
            u32(e.usize);
            u16(static_cast<std::uint16_t>(e.name.size()));
            u16(0);
            u16(0);
            u16(0);
            u16(0);
            // The Unix mode sits in the upper 16 bits, where readers look for it when the entry
            // says it was made by Unix.
            u32(e.mode << 16);
            u32(e.offset);
            out_ += e.name;
        }
        // Taken before the end record is written, so it covers the directory entries alone.
        const auto cd_size = static_cast<std::uint32_t>(out_.size()) - cd_start;
        u32(0x06054b50);
        u16(0);
        u16(0);
        u16(static_cast<std::uint16_t>(entries_.size()));
        u16(static_cast<std::uint16_t>(entries_.size()));
        u32(cd_size);
        u32(cd_start);
        u16(0);
        return out_;
    }

private:
    struct Entry {
        std::string name;
        std::uint16_t method;
        std::uint32_t crc, csize, usize, offset, mode;
    };
    // ZIP numbers are little-endian: 0x0314 is written as 14 03.
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<char>(v & 0xFF));
        out_.push_back(static_cast<char>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    std::string out_;
    std::vector<Entry> entries_;
};

}  // namespace vyn::test
