// The agent's log subscriber: one line per event on standard output,
// "<UTC time>Z <LEVEL> <target>: <message>", filtered by VYN_LOG.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/text.hpp"

namespace vyn::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Five-character level column: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_column(Level level);

// Reads VYN_LOG and NO_COLOR and routes lines to standard output.
void install_from_env();

// Replaces the filter, e.g. "debug" or "info,vyn_agent::db=trace". Invalid text means INFO.
void set_filter(std::string_view filter);

// Lines go to this sink instead of standard output while one is set (tests).
using Sink = std::function<void(const std::string& line)>;
void set_sink(Sink sink);
void set_color(bool enabled);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Formats one line without colour (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message);

namespace detail {

// Text arguments carry values from outside (job fields, ids, paths, the dashboard's texts): their
// control characters are escaped so that they can neither drive the terminal nor forge a line.
// The message's own text and other arguments pass as they are.
template <class T>
decltype(auto) loggable(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return escape_controls(std::string_view(value));
    } else {
        return (value);
    }
}

}  // namespace detail

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    // The escaped texts are temporaries that live until the line is formatted.
    write(level, target, fmt::vformat(fmt::string_view(f), fmt::make_format_args(detail::loggable(args)...)));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace vyn::log
