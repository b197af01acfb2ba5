// The PID file: where it is, what is written, and that removal leaves another process's number alone.
#include "agent/pid_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/log_target.hpp"
#include "app/command_error.hpp"
#include "common/paths.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vyn::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(PidFile, DefaultSitsBesideTheDatabase) {
    TempDir dir;
    // Redirects the default location into the temporary folder, so the real configuration folder
    // is not involved.
    test::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
    EXPECT_EQ(pid_file_path(), dir / "vyn-agent/vyn-agent.pid");
    EXPECT_EQ(pid_file_path().parent_path(), agent_db_path().parent_path());
    // A path given by the caller comes back unchanged; a relative one is not made absolute.
    EXPECT_EQ(pid_file_path(fs::path("run/x.pid")), fs::path("run/x.pid"));
}

TEST(PidFile, WritesTheProcessIdAndRefusesALink) {
    TempDir dir;
    // Neither "a" nor "a/b" exists yet, so the write has to create both.
    const fs::path path = dir / "a/b/vyn-agent.pid";
    test::LogCapture logs;
    ASSERT_TRUE(write_pid_file(path).ok());
    const std::string expected = std::to_string(::getpid()) + "\n";
    EXPECT_EQ(test::read_file(path), expected);
    // Group and others get no access to a created folder; a plain mkdir under the common umask 022
    // would give 0755.
    EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(logs.messages(kAgentTarget),
              std::vector<std::string>{"Wrote PID " + std::to_string(::getpid()) + " to " + path.string()});

    // A longer number from before is cut away.
    test::write_file(path, "1234567890123\n");
    // Without truncation, writing 4321 over the old text would leave "4321" followed by a second
    // line, "67890123".
    ASSERT_TRUE(write_pid_file(path).ok());
    EXPECT_EQ(test::read_file(path), expected);

    // A link at the path is not followed: its target stays as it was.
    const fs::path link = dir / "link.pid";
    test::write_file(dir / "target", "precious");
    fs::create_symlink(dir / "target", link);
    auto refused = write_pid_file(link);
    ASSERT_FALSE(refused.ok());
    // The error is the bare errno value. ELOOP is what Linux reports when a file is opened with
    // O_NOFOLLOW and the path is a symbolic link.
    EXPECT_EQ(refused.error(), ELOOP);
    EXPECT_EQ(app::CommandError::os(refused.error()).debug,
              R"(Os { code: 40, kind: FilesystemLoop, message: "Too many levels of symbolic links" })");
    EXPECT_EQ(test::read_file(dir / "target"), "precious");
}

TEST(PidFile, RemovesOnlyItsOwnFile) {
    const std::string own = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool removed;
        std::vector<std::string> logged;  // INFO and above, target vyn_agent_cli
    };
    TempDir dir;
    const fs::path path = dir / "vyn-agent.pid";
    // Only a file holding this process's number may go. Process 1 stands for another running
    // agent, and text that is not a number counts as not ours.
    const std::vector<Case> cases = {
        {"own", own + "\n", true, {"Removed PID file " + path.string()}},
        {"another agent's", "1\n", false, {}},
        {"edited", "garbage", false, {}},
        {"absent", std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        // The previous case may have left its file or not; removing an absent file is no error.
        fs::remove(path);
        if (c.content) test::write_file(path, *c.content);
        test::LogCapture logs("info");
        remove_pid_file(path);
        // With no content the file must still be absent afterwards, so the removal may not create
        // one either.
        EXPECT_EQ(fs::exists(path), c.content && !c.removed) << c.what;
        if (c.content && !c.removed) {
            EXPECT_EQ(test::read_file(path), *c.content) << c.what;
        }
        // This counts the lines of every target, so the cases without an expected message must be
        // silent altogether at INFO.
        EXPECT_EQ(logs.lines().size(), c.logged.size()) << c.what;
        EXPECT_EQ(logs.messages(kAgentTarget), c.logged) << c.what;
    }
}

}  // namespace
}  // namespace vyn::agent
