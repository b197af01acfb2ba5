/*
 * Makes a uniquely named directory that is removed with its owner, and reads and writes whole
 * files as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace vyn::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removing entries needs write and search permission on the directory; errors go to ec, as a
    // destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    // Sized once where the file tells its size: tests read files of many megabytes.
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(p, ec); !ec) text.reserve(size);
    std::vector<char> piece(1 << 16);
    // The last read usually comes up short and fails, yet gcount() counts its bytes: 70000 bytes
    // arrive as 65536 and 4464.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace vyn::test
