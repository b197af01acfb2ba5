// A ZIP archive too large for a quick test: tens of thousands of files, packed, checked with Info-ZIP's
// unzip and unpacked again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/compression.hpp"
#include "core/zip_tools.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run;
using test::TempDir;
using test::unzip_names;

// More entries than the end record's 16-bit count: the archive still lists and unpacks them all.
TEST(Compression, ManyEntriesBeyondTheEndRecordCount) {
    TempDir dir;
    const fs::path src = dir / "src";
    constexpr int kFolders = 66;
    constexpr int kPerFolder = 1000;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = src / ("f" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kPerFolder; ++i) test::write_file(folder / std::to_string(i), "");
    }
    test::write_file(src / "f0" / "last.txt", "the end");
    auto r = Compressor().compress_to_zip(src, dir / "many.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::uint64_t entries = kFolders * kPerFolder + kFolders + 1;
    EXPECT_GT(entries, 0xFFFFu);
    EXPECT_EQ(r->file_count, entries - kFolders);
    const auto test = run({"unzip", "-tq", dir / "many.zip"});
    EXPECT_EQ(test.status, 0) << test.text;
    EXPECT_EQ(unzip_names(dir / "many.zip").size(), entries);
    auto back = Compressor().decompress_file(dir / "many.zip", dir / "out");
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->files_extracted, entries - kFolders);
    EXPECT_EQ(read_file(dir / "out" / "f0" / "last.txt"), "the end");
}

}  // namespace
}  // namespace vyn
