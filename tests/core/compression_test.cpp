// Levels, the packing decision, archive names for sources and the error texts.
#include "core/compression.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyn {
namespace {
namespace fs = std::filesystem;

// Pins down the small decisions around packing with fixed inputs and expected results, without
// building an archive: the archive path for a source, the deflate level, whether to compress at
// all, the percentage saved and the wording of errors.
TEST(Compression, DecisionHelpersAndTexts) {
    // Only the last extension gives way to .zip, a trailing slash is dropped, and neither a
    // leading dot nor a dot in a parent folder counts as an extension.
    const std::vector<std::pair<const char*, const char*>> archives = {
        {"data.csv", "data.zip"},           {"/in/archive.tar.gz", "/in/archive.tar.zip"},
        {"/in/reports", "/in/reports.zip"}, {"/in/reports/", "/in/reports.zip"},
        {"/in/.hidden", "/in/.hidden.zip"}, {"/in/a.b/c", "/in/a.b/c.zip"},
    };
    for (const auto& [src, zip] : archives) EXPECT_EQ(compressed_path(src), fs::path(zip)) << src;

    EXPECT_EQ(CompressionLevel::fast().deflate_level(), 1);
    EXPECT_EQ(CompressionLevel::normal().deflate_level(), 6);
    EXPECT_EQ(CompressionLevel::best().deflate_level(), 9);
    EXPECT_EQ(CompressionLevel::with(12).deflate_level(), 9);
    EXPECT_EQ(CompressionLevel::with(4).deflate_level(), 4);
    // Jobs asking for 1 to 3 get level 1 and 7 to 9 get level 9. The other values here give 6,
    // even 12, which with() clamps to 9 instead.
    const std::vector<std::pair<std::optional<std::uint8_t>, int>> levels = {
        {1, 1}, {2, 1}, {3, 1}, {7, 9}, {8, 9}, {9, 9}, {0, 6}, {5, 6}, {12, 6}, {std::nullopt, 6}};
    for (const auto& [job, level] : levels) EXPECT_EQ(level_for_job(job).deflate_level(), level);

    EXPECT_FALSE(compression_enabled("none"));
    EXPECT_FALSE(compression_enabled("NONE"));
    EXPECT_FALSE(compression_enabled("None"));
    EXPECT_TRUE(compression_enabled(""));
    EXPECT_TRUE(compression_enabled("zip"));
    EXPECT_TRUE(compression_enabled(" none"));

    CompressionResult r;
    r.source_size = 1000;
    r.compressed_size = 296;
    // 704 of 1000 bytes are saved, 70.4 percent, reported as the whole number 70.
    EXPECT_EQ(reduction_percent(r), 70u);
    r.compressed_size = 1200;
    // An archive that outgrew its source reports 0 instead of a negative saving.
    EXPECT_EQ(reduction_percent(r), 0u);
    r.source_size = 0;
    EXPECT_EQ(reduction_percent(r), 0u);

    EXPECT_EQ(CompressionError::io(EEXIST).text(), "I/O error: File exists");
    EXPECT_EQ(CompressionError::zip("bad").text(), "ZIP error: bad");
    EXPECT_EQ(CompressionError::file_not_found("/in/\xff.csv").text(), "File not found: /in/\xEF\xBF\xBD.csv");
    EXPECT_EQ(CompressionError::file_too_large("/in/big", 10, 5).text(), "File too large: /in/big (size: 10, max: 5)");
    EXPECT_EQ(CompressionError::directory_traversal("/x").text(), "Directory traversal detected: /x");
    EXPECT_EQ(CompressionError::failed("Failed to open file 3: x").text(),
              "Compression failed: Failed to open file 3: x");
}

}  // namespace
}  // namespace vyn
