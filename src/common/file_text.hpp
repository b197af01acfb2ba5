// Reads a whole file as text, failing with the operating system's message.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace vyn {

// The file's bytes; the failure is the OS error text ("No such file or directory").
Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// As read_file_bytes, but text that is not valid UTF-8 fails too.
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace vyn
