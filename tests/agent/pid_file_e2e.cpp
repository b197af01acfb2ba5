// The PID file through the real binary: `stop` reads it without waiting on whatever sits at its path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/cli_runner.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A FIFO at the PID file's path, with no writer, fails at once instead of blocking `stop` for ever.
TEST(PidFileBinary, StopFailsAtOnceOnAFifo) {
    TempDir home;
    const fs::path pid_file = home / "vyn-agent/vyn-agent.pid";
    fs::create_directories(pid_file.parent_path());
    ASSERT_EQ(::mkfifo(pid_file.c_str(), 0600), 0);
    // Bounds the test should `stop` wait for a writer after all.
    test::PipeReleaser release(pid_file, std::chrono::seconds(10));
    const auto begin = std::chrono::steady_clock::now();
    auto r = test::run_cli(home.path(), {"stop"});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: \"Failed to read PID file: not a regular file\"\n");
    EXPECT_TRUE(fs::is_fifo(pid_file));
}

}  // namespace
}  // namespace vyn
