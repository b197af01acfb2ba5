// Text helpers shared by every module: debug quoting, UTF-8 checks, Unicode trimming and counting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyn {

// The quoted debug form of a text: double quotes around it, \" \\ \n \r \t \0 escaped,
// any other non-printable character as \u{hex}.
std::string debug_quote(std::string_view text);

// A value from outside as it may stand inside our own output (table cells, result lines, log
// messages): its control characters (C0, DEL, C1) and bidirectional controls (U+202A-U+202E,
// U+2066-U+2069) escaped as debug_quote writes them, so it cannot drive the terminal, start a line or
// reorder what the reader sees; everything else, invalid bytes included, unchanged.
std::string escape_controls(std::string_view text);

// Whether escape_controls would escape anything: a C0 control, DEL or a C1 control.
bool has_control(std::string_view text);

// A list's debug form: "[a, b]" from already rendered items.
std::string debug_list(const std::vector<std::string>& items);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view text);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// Number of Unicode scalar values (characters) of a UTF-8 text.
size_t char_count(std::string_view text);

// The first `chars` characters of a UTF-8 text.
std::string_view take_chars(std::string_view text, size_t chars);

// A table cell, escaped as escape_controls does, cut to `width` characters: longer texts keep at most
// width-3 characters and "...", cut between whole characters of the escaped text (an escape is one).
std::string cut_cell(std::string_view text, size_t width);

// Left-aligns a text, control characters escaped first, in `width` characters (counting characters,
// not bytes).
std::string pad_right(std::string_view text, size_t width);

std::string to_lower_ascii(std::string_view text);

}  // namespace vyn
