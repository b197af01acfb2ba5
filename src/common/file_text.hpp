// Reads a whole file as text, failing with the operating system's message. Every read opens the file
// without waiting (a FIFO would block the open until a writer came) and reads it only when it is a
// regular file after links: a FIFO, a device or a socket is refused unread, a folder fails as the OS
// fails it ("Is a directory"). Files under /proc are regular files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace vyn {

// Why a file was not read.
struct FileReadError {
    int os_error = 0;  // the errno value; 0 for a path that leads to no regular file or folder
    // The OS text ("No such file or directory", "Is a directory"), or "not a regular file".
    std::string text() const;
};

// The file's bytes; the failure is FileReadError::text().
Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The same, failing with the error itself.
Result<std::string, FileReadError> read_file_bytes_code(const std::filesystem::path& path);

// As read_file_bytes, but text that is not valid UTF-8 fails too.
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// As read_utf8_file, for a file that must be small: one above kSmallFileLimit is refused before it can
// grow the process ("file is larger than 1 MiB").
Result<std::string, std::string> read_small_utf8_file(const std::filesystem::path& path);

}  // namespace vyn
