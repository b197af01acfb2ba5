// Log subscriber: filter directives, line format and the output sink.
#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/time.hpp"

namespace vyn::log {
namespace {

struct Directive {
    std::string target;  // empty: the default level
    std::optional<Level> level;  // nullopt: off
};

// `mu` guards the other three fields: setters take it exclusively, enabled() and write() share it.
// The first directive is the default level with an empty target.
struct State {
    std::shared_mutex mu;
    std::vector<Directive> directives{{"", Level::Info}};
    Sink sink;
    bool color = false;
};

// Built on first use, so logging from another file's static initialiser finds it ready.
State& state() {
    static State s;
    return s;
}

// Separate from State's mutex, so slow output does not hold up enabled() or the setters.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

// Level names as the filter accepts them; nullopt inside means "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "trace") return std::optional<Level>(Level::Trace);
    if (lower == "debug") return std::optional<Level>(Level::Debug);
    if (lower == "info") return std::optional<Level>(Level::Info);
    if (lower == "warn") return std::optional<Level>(Level::Warn);
    if (lower == "error") return std::optional<Level>(Level::Error);
    // The inner nullopt must be wrapped: a bare one would make the outer optional empty, which
    // means "not a level name".
    if (lower == "off") return std::optional<Level>(std::nullopt);
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "warn,net=debug" gives {"", Warn} and {"net", Debug}. One malformed entry rejects the whole
// filter, and so does a filter with no entries.
std::optional<std::vector<Directive>> parse_filter(std::string_view filter) {
    std::vector<Directive> out{{"", Level::Info}};
    bool any = false;
    while (!filter.empty()) {
        auto comma = filter.find(',');
        std::string_view part = trim_ascii(filter.substr(0, comma));
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto lvl = parse_level(part);
            if (lvl) {
                // Entry 0 is overwritten, not added to, so the last bare level wins.
                out[0].level = *lvl;
            } else {
                // A bare target enables everything for it.
                if (part.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
                out.push_back({std::string(part), Level::Trace});
            }
        } else {
            auto target = trim_ascii(part.substr(0, eq));
            auto lvl = parse_level(trim_ascii(part.substr(eq + 1)));
            if (target.empty() || !lvl) return std::nullopt;
            out.push_back({std::string(target), *lvl});
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

// Matches whole "::" segments: "net" covers "net" and "net::tcp" but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view color_of(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

}  // namespace

std::string_view level_column(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

void set_filter(std::string_view filter) {
    auto parsed = parse_filter(filter);
    std::unique_lock lock(state().mu);
    // A rejected filter replaces the previous one with Info for every target.
    state().directives = parsed ? std::move(*parsed) : std::vector<Directive>{{"", Level::Info}};
}

void install_from_env() {
    const char* filter = std::getenv("VYN_LOG");
    // An unset variable becomes an empty filter, which parse_filter() rejects, so the level is
    // Info.
    set_filter(filter ? filter : "");
    // The mere presence of NO_COLOR turns colour off, even with an empty value.
    set_color(std::getenv("NO_COLOR") == nullptr);
}

void set_sink(Sink sink) {
    std::unique_lock lock(state().mu);
    state().sink = std::move(sink);
}

void set_color(bool enabled) {
    std::unique_lock lock(state().mu);
    state().color = enabled;
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(state().mu);
    const Directive* best = nullptr;
    for (const auto& d : state().directives) {
        // The longest matching target wins, and of equal ones the later. With
        // "net=warn,net::tcp=debug", "net::tcp" gets Debug. `best` points into the shared vector,
        // so the lock must last until the return.
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    // An "off" directive has no level and so refuses everything it matches.
    return best && best->level && level >= *best->level;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
    return fmt::format("{}Z {} {}: {}\n", utc_log_time(std::chrono::system_clock::now()), level_column(level),
                       target, message);
}

// Applies no filter; that is left to enabled().
void write(Level level, std::string_view target, std::string_view message) {
    Sink sink;
    bool color;
    {
        std::shared_lock lock(state().mu);
        // Copied so that the sink runs without State's lock. A write already under way may
        // therefore still call the old sink after set_sink() returns.
        sink = state().sink;
        color = state().color;
    }
    std::string line;
    // Colour codes go to stdout only; a sink gets the plain line.
    if (color && !sink) {
        line = fmt::format("\x1b[2m{}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n",
                           utc_log_time(std::chrono::system_clock::now()), color_of(level), level_column(level),
                           target, message);
    } else {
        line = format_line(level, target, message);
    }
    // Keeps lines whole and sink calls one at a time. The mutex is not recursive, so a sink must
    // not call write().
    std::lock_guard lock(write_mutex());
    if (sink) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Shows each line at once even when stdout is a pipe or file, which is otherwise buffered in
    // blocks.
    std::fflush(stdout);
}

}  // namespace vyn::log
