// The gain estimate from a file name.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/compression.hpp"

namespace vyn {
namespace {

// The last extension decides, so a.tar.gz counts as gz, and a trailing slash does not hide it in
// /in/a.zip/. Names without an extension get 0.6.
TEST(Compression, EstimateFollowsTheExtension) {
    const std::vector<std::pair<const char*, double>> ratios = {
        {"report.pdf", 1.0}, {"notes.TXT", 0.6},     {"data.json", 0.3},  {"/in/README", 0.6},
        {"a.tar.gz", 1.0},   {"photo.JPG", 0.6},     {".bashrc", 0.6},    {"/x/.cfg.log", 0.3},
        {"dir/", 0.6},       {"/in/\xff.\xfe", 0.6}, {"/in/a.zip/", 1.0}, {"video.mp4", 1.0},
    };
    for (const auto& [path, ratio] : ratios) EXPECT_EQ(estimate_compression_ratio(path), ratio) << path;
    // A ratio of 1.0 means no saving is expected.
    EXPECT_TRUE(promises_gain(0.6));
    EXPECT_FALSE(promises_gain(1.0));
}

}  // namespace
}  // namespace vyn
