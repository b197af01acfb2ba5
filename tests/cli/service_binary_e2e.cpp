// `service` through the real binary: systemctl found on the child's PATH, the two "Error:" lines,
// and the refusal of the system level for a user other than root.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_cli;
using test::TempDir;

TEST(ServiceBinary, UserInstallFindsSystemctlOnPath) {
    TempDir home;
    test::FakeSystemctl fake(home / "fake");
    fake.answer("--user daemon-reload", 0);
    fake.answer("--user enable vyn-agent", 0);
    auto r = run_cli(home.path(), {"service", "install", "--user", "--description", "Nightly 5%"}, fake.env());
    const fs::path unit = home / "systemd/user/vyn-agent.service";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Installing systemd service (user-level)...\nService installed successfully at: " + unit.string() +
                         "\nUse 'systemctl --user start vyn-agent' to start the service.\n");
    EXPECT_EQ(r.err, "");
    const std::string text = test::read_file(unit);
    EXPECT_NE(text.find("\nDescription=Nightly 5%%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=" + fs::canonical(VYN_CLI_BINARY).string() + " start --daemon\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable vyn-agent"}));
}

TEST(ServiceBinary, MissingSystemctlAndMissingBinary) {
    TempDir home;
    fs::create_directories(home / "empty");
    auto status = run_cli(home.path(), {"service", "status", "--user"}, {{"PATH", (home / "empty").string()}});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err,
              "Error: Command failed: Failed to execute systemctl: No such file or directory\n"
              "Error: CommandFailed(\"Failed to execute systemctl: No such file or directory\")\n");

    const std::string missing = (home / "no-such-agent").string();
    auto install = run_cli(home.path(), {"service", "install", "--user", "--binary-path", missing},
                           {{"PATH", (home / "empty").string()}});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_EQ(install.out, "Installing systemd service (user-level)...\n");
    EXPECT_EQ(install.err, "Error: Invalid path: Binary not found: " + missing +
                               "\nError: InvalidPath(\"Binary not found: " + missing + "\")\n");
    EXPECT_FALSE(fs::exists(home / "systemd"));
}

// A stopped unit: systemctl status exits with 3, and its text still reaches standard output before the two
// failure lines; systemctl's standard error stays on the first of them, escaped.
TEST(ServiceBinary, StatusOfAStoppedServiceShowsItsText) {
    TempDir home;
    test::FakeSystemctl fake(home / "fake");
    const std::string text = "\xe2\x97\x8b vyn-agent.service - Vyn Agent\n     Active: inactive (dead)\n";
    fake.answer("--user status vyn-agent", 3, text, "Warning: journal \x1b[1mrotated\x1b[0m\n");
    auto r = run_cli(home.path(), {"service", "status", "--user"}, fake.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, text + "\n");
    EXPECT_EQ(
        r.err,
        "Error: Command failed: systemctl status vyn-agent failed: Warning: journal \\u{1b}[1mrotated\\u{1b}[0m\n"
        "Error: CommandFailed(\"systemctl status vyn-agent failed: Warning: journal \\u{1b}[1mrotated\\u{1b}[0m\")\n");
}

// Values that would give a unit systemd cannot read as written, or one that cannot start: refused before
// anything is written or run.
TEST(ServiceBinary, InstallRefusesWhatTheUnitCannotCarry) {
    TempDir home;
    test::FakeSystemctl fake(home / "fake");  // answers nothing: any call would show in the output
    test::write_file(home / "not-executable", "");
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"--binary-path", home.path().string()}, "Binary path is not an executable file: " + home.path().string()},
        {{"--binary-path", (home / "not-executable").string()},
         "Binary path is not an executable file: " + (home / "not-executable").string()},
        {{"--description", "Nightly \\"}, "Description must not end with a backslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> args = {"service", "install", "--user"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_cli(home.path(), args, fake.env());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Installing systemd service (user-level)...\n");
        EXPECT_EQ(r.err, "Error: Invalid path: " + c.text + "\nError: InvalidPath(\"" + c.text + "\")\n");
    }
    EXPECT_FALSE(fs::exists(home / "systemd"));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{});
}

// Run as nobody, so the real /etc/systemd is never reached: the refusal comes first.
TEST(ServiceBinary, SystemLevelRefusedForNonRoot) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    struct Case {
        const char* action;
        std::string out;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"install", "Installing systemd service (system-level)...\n",
         "System-level installation requires root privileges. Use --user for user-level installation or run with "
         "sudo."},
        {"uninstall", "Uninstalling systemd service (system-level)...\n",
         "System-level uninstallation requires root privileges. Use --user for user-level uninstallation or run "
         "with sudo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ProcessSpec proc;
        proc.program = "/usr/bin/setpriv";
        proc.args = {"--reuid=65534", "--regid=65534", "--clear-groups", VYN_CLI_BINARY, "service", c.action};
        // No stand-in systemctl here: a call would fail the test through the output check.
        proc.env = {
            {"PATH", "/nonexistent"}, {"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"NO_COLOR", "1"}};
        auto r = run_process(proc);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value().exit_code, 1);
        EXPECT_EQ(r.value().out, c.out);
        EXPECT_EQ(r.value().err,
                  "Error: Permission denied: " + c.text + "\nError: PermissionDenied(\"" + c.text + "\")\n");
    }
}

}  // namespace
}  // namespace vyn
