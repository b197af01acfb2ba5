// Whole-file reads: only regular files are read, nothing waits for a FIFO's writer or reads a device
// for ever, and /proc files (regular, of size 0) read in full.
#include "common/file_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::TempDir;

TEST(FileText, ReadsRegularFilesOnlyAndNeverWaits) {
    TempDir dir;
    test::write_file(dir / "plain", "text\n");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> error;  // the failure's text, or none when it reads
        int os_error = 0;
        std::string holds = "";  // part of what it reads
    };
    const std::vector<Case> cases = {
        {dir / "plain", std::nullopt, 0, "text\n"},
        {dir / "fifo", "not a regular file"},
        {dir / "zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir / "folder", "Is a directory", EISDIR},
        {dir / "missing", "No such file or directory", ENOENT},
        // Of size 0 to stat, read to its end all the same.
        {"/proc/self/cmdline", std::nullopt, 0, "vyn_tests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Bounds the test should a read wait for the FIFO's writer after all.
        std::optional<test::PipeReleaser> release;
        if (c.path == dir / "fifo") release.emplace(c.path, std::chrono::seconds(10));
        const auto begin = std::chrono::steady_clock::now();
        auto bytes = read_file_bytes_code(c.path);
        auto text = read_file_bytes(c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        ASSERT_EQ(bytes.ok(), !c.error);
        ASSERT_EQ(text.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(bytes.error().os_error, c.os_error);
            EXPECT_EQ(bytes.error().text(), *c.error);
            EXPECT_EQ(text.error(), *c.error);
            continue;
        }
        EXPECT_EQ(*bytes, *text);
        EXPECT_NE(bytes->find(c.holds), std::string::npos) << *bytes;
    }
}

}  // namespace
}  // namespace vyn
