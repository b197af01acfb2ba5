// The guess, from a file name alone, of how much packing would shrink a file.
#include <string_view>

#include "common/text.hpp"
#include "core/compression.hpp"
#include "core/compression_common.hpp"

namespace vyn {

using compression_detail::extension_dot;
using compression_detail::file_name_of;

// The file is never opened, and only the last extension counts: "backup.tar.gz" is judged as "gz"
// and gives 1.0.
double estimate_compression_ratio(const std::filesystem::path& path) {
    const std::string_view name = file_name_of(path.native());
    const auto dot = extension_dot(name);
    if (!dot) return 0.6;
    const std::string_view ext = name.substr(*dot + 1);
    if (!is_valid_utf8(ext)) return 0.6;
    static constexpr std::string_view kPacked[] = {"gz",  "xz",  "7z",   "zip", "bz2", "rar", "mp3",
                                                   "mp4", "jpg", "jpeg", "png", "gif", "pdf"};
    static constexpr std::string_view kText[] = {"js", "md", "json", "html", "txt", "csv", "xml", "css", "log"};
    // The comparison is exact and case-sensitive, so "JPG" matches neither list and ends at 0.6.
    for (auto e : kPacked) {
        if (ext == e) return 1.0;
    }
    for (auto e : kText) {
        if (ext == e) return 0.3;
    }
    return 0.6;
}

// Both 0.3 and 0.6 pass, so for the estimates above only membership in kPacked turns the answer to
// false.
bool promises_gain(double ratio) {
    return ratio < 1.0;
}

}  // namespace vyn
