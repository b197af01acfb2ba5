// Reads a whole file as text, failing with the operating system's message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace vyn {

// The file's bytes; the failure is the OS error text ("No such file or directory").
Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The same, failing with the errno value.
Result<std::string, int> read_file_bytes_code(const std::filesystem::path& path);

// As read_file_bytes, but text that is not valid UTF-8 fails too.
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// As read_utf8_file, for a file that must be a small regular file (after links): opening does not
// wait (a FIFO would block until a writer came), and a device or a file above kSmallFileLimit is
// refused before it can grow the process ("not a regular file", "file is larger than 1 MiB").
// A folder keeps the OS text ("Is a directory").
Result<std::string, std::string> read_small_utf8_file(const std::filesystem::path& path);

}  // namespace vyn
