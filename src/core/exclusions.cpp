// Builds exclusion rules from pattern texts and tests a source path against them.
#include "core/exclusions.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace vyn {

Result<ExclusionRule, std::string> ExclusionRule::create(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    bool negate = false;
    std::string_view pattern = trimmed;
    if (!trimmed.empty() && trimmed.front() == '!') {
        negate = true;
        // Only the one mark goes; what follows is kept as written, blanks included.
        pattern = trimmed.substr(1);
    }
    // Tested after the mark is taken off, so a lone "!" and "!#x" are refused too, not only "" and
    // "#x".
    if (pattern.empty() || pattern.front() == '#') return Err(std::string(kEmptyOrCommentPattern));
    auto compiled = GlobPattern::compile(pattern);
    if (!compiled) return Err(fmt::format("Invalid glob pattern '{}': {}", pattern, compiled.error().text()));
    return Ok(ExclusionRule{std::move(compiled).value(), negate});
}

ExclusionFilter::ExclusionFilter(const std::vector<std::string>& patterns) {
    for (const auto& text : patterns) {
        const std::string_view trimmed = trim_unicode(text);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        auto rule = ExclusionRule::create(text);
        if (rule) {
            // Rules keep the order of the input list, which is_excluded relies on.
            rules_.push_back(std::move(rule).value());
            continue;
        }
        // Texts such as "!" or "!#x" pass the check above and are refused only by create; they are
        // skipped here without a warning.
        if (rule.error() == kEmptyOrCommentPattern) continue;
        log::warn(kExclusionsTarget, "Invalid exclusion pattern '{}': {}", text, rule.error());
    }
}

bool ExclusionFilter::is_excluded(std::string_view path) const {
    bool excluded = false;
    for (const auto& rule : rules_) {
        // No early exit, since a later match overrides an earlier one: with "*.log" then
        // "!keep.log", the path "keep.log" sets true, then false. A path no rule matches stays not
        // excluded.
        if (rule.pattern.matches(path)) excluded = !rule.negate;
    }
    return excluded;
}

}  // namespace vyn
