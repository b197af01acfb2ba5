// Exclusion filter of a job: an ordered list of glob rules, each possibly negated with a leading "!";
// the last rule that matches the source decides whether it is excluded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/glob_pattern.hpp"

namespace vyn {

inline constexpr std::string_view kExclusionsTarget = "vyn_agent::core::exclusions";
inline constexpr std::string_view kEmptyOrCommentPattern = "Empty or comment pattern";

struct ExclusionRule {
    GlobPattern pattern;
    bool negate = false;

    // Refusals: "Empty or comment pattern", or "Invalid glob pattern '{pattern}': {matcher text}".
    static Result<ExclusionRule, std::string> create(std::string_view text);
};

class ExclusionFilter {
public:
    // Never fails: empty, comment and invalid texts are skipped (invalid ones with a WARN line).
    explicit ExclusionFilter(const std::vector<std::string>& patterns);

    bool is_excluded(std::string_view path) const;
    bool is_excluded(const std::filesystem::path& path) const { return is_excluded(std::string_view(path.native())); }
    const std::vector<ExclusionRule>& rules() const { return rules_; }

private:
    std::vector<ExclusionRule> rules_;
};

}  // namespace vyn
