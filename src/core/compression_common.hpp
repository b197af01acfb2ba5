// What packing, unpacking and the gain estimate share: file-name parts, paths as error text,
// folder creation and whole writes reported as compression errors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn {
// Declared in core/compression.hpp, which every user of these helpers includes.
class CompressionError;
}  // namespace vyn

namespace vyn::compression_detail {

// Files are read and unpacked entries written in pieces of this size.
constexpr std::size_t kPieceSize = 65536;

// A path as it appears in error texts: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

// The file name without trailing slashes ("reports/" names "reports").
std::string_view file_name_of(std::string_view path);

// Position of the extension's dot in a file name: the last "." unless it is the first character.
std::optional<std::size_t> extension_dot(std::string_view name);

// Creates a folder and its missing parents unless something already exists at `dir`.
[[nodiscard]] Result<void, CompressionError> create_missing_dirs(const std::filesystem::path& dir);

// Writes every byte to `fd`; a descriptor that took nothing counts as EIO.
[[nodiscard]] Result<void, CompressionError> write_bytes(int fd, std::span<const std::byte> data);

}  // namespace vyn::compression_detail
