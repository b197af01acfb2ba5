// Similar-name search by Jaro similarity; a candidate must score above 0.7 to count as a likely typo.
#include "cli/suggestions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vyn::cli {
namespace {

// Jaro similarity of two words, 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal characters match only within this distance of each other. For "strat" and "start" it
    // is 5 / 2 - 1 = 1, which lets the swapped 'r' and 'a' still match.
    size_t window = std::max(a.size(), b.size()) / 2;
    // Guards the unsigned subtraction: two one-letter words give 1 / 2 = 0, which would otherwise
    // wrap around.
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t lo = i > window ? i - window : 0;
        size_t hi = std::min(i + window + 1, b.size());
        for (size_t j = lo; j < hi; ++j) {
            // Each character of `b` can be matched once, so a repeated letter in `a` needs as many
            // copies in `b`.
            if (b_hit[j] || a[i] != b[j]) continue;
            a_hit[i] = b_hit[j] = true;
            ++matches;
            break;
        }
    }
    // Must come before the formula below, which divides by the number of matches.
    if (matches == 0) return 0.0;
    size_t transposed = 0;
    // Walks the matched characters of both words in order. Both sides have equally many hits, so
    // `k` finds one for each hit in `a` and stays in range.
    for (size_t i = 0, k = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[k]) ++k;
        if (a[i] != b[k]) ++transposed;
        ++k;
    }
    double m = static_cast<double>(matches);
    // A swapped pair was counted at both its places, hence the halving. "strat" against "start"
    // has 5 matches and 2 misplaced: (5/5 + 5/5 + (5 - 1)/5) / 3 = 0.93.
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transposed / 2)) / m) /
           3.0;
}

// The candidate most like `word`, when one is alike enough to be a likely typo.
std::optional<std::string> most_similar(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& candidate : candidates) {
        double score = jaro(word, candidate);
        // Strictly greater: a score of exactly 0.7 is no match, and of equal scores the earliest
        // candidate wins.
        if (score > best_score) {
            best_score = score;
            best = candidate;
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> similar_argument_tip(std::string_view name, const CommandSpec& command) {
    // "help" is not taken from the command's options, so it is added by hand; being first, it wins
    // a tie.
    std::vector<std::string> longs{"help"};
    for (const auto& option : command.options) longs.emplace_back(option.long_name());
    auto similar = most_similar(name, longs);
    if (!similar) return std::nullopt;
    return fmt::format("a similar argument exists: '--{}'", *similar);
}

std::optional<std::string> similar_subcommand_tip(std::string_view word, const CommandSpec& level) {
    std::vector<std::string> names;
    for (const auto& sub : level.subcommands) names.emplace_back(sub.name);
    // Added last, so a declared subcommand wins a tie against "help".
    names.emplace_back("help");
    auto similar = most_similar(word, names);
    if (!similar) return std::nullopt;
    return fmt::format("a similar subcommand exists: '{}'", *similar);
}

}  // namespace vyn::cli
