// Exclusion lists: patterns (one per line) before the first NUL, the path after it; each pattern through
// the glob compiler and matcher, the whole list through the job's filter.
#include "core/exclusions.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyn::fuzz::silence_logs();
    const std::string_view text = vyn::fuzz::as_text(data, size);
    const size_t nul = text.find('\0');
    const std::string_view path = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    const auto patterns = vyn::fuzz::split(text.substr(0, nul), '\n');
    for (const auto& pattern : patterns) {
        if (auto glob = vyn::GlobPattern::compile(pattern)) {
            (void)glob->matches(path);
        } else {
            (void)glob.error().text();
        }
    }
    const vyn::ExclusionFilter filter(patterns);
    (void)filter.is_excluded(path);
    return 0;
}
