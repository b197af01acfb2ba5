// The unit installer against a stand-in systemctl and a unit folder under a temporary folder: unit
// bytes, the systemctl calls in order, every failure, hostile values and systemd-analyze's verdict.
#include "service/installer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <sstream>

#include "cli/service_command.hpp"
#include "core/process.hpp"
#include "support/fake_systemctl.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace vyn::service {
namespace {

namespace fs = std::filesystem;
using test::FakeSystemctl;
using test::read_file;
using test::TempDir;
using test::write_file;
using Calls = std::vector<std::string>;
using cli::ServiceCommand;

// The expected user-level unit, spelled out in full so that any changed byte in the installer's
// template fails a test. "@" marks where with_program puts the program, and must appear only
// there.
const std::string kUserUnit =
    "[Unit]\n"
    "Description=Vyn Agent - Jovrel Service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=@ start --daemon\n"
    "Restart=on-failure\n"
    "RestartSec=10s\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "SyslogIdentifier=vyn-agent\n"
    "\n"
    "# Graceful shutdown timeout (allow in-progress transfers to complete)\n"
    "TimeoutStopSec=300\n"
    "KillMode=mixed\n"
    "KillSignal=SIGTERM\n"
    "\n"
    "# Security hardening\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// The expected system-level unit. Unlike the user one it waits for the network, runs under its own
// user and group in a fixed working directory, restricts file access further and is wanted by
// multi-user.target. Its description is the one the root test passes in.
const std::string kSystemUnit =
    "[Unit]\n"
    "Description=Backup agent\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=@ start --daemon\n"
    "Restart=on-failure\n"
    "RestartSec=10s\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "SyslogIdentifier=vyn-agent\n"
    "\n"
    "# Run as non-root user (create vyn-agent user if needed)\n"
    "User=vyn-agent\n"
    "Group=vyn-agent\n"
    "\n"
    "# Working directory\n"
    "WorkingDirectory=/var/lib/vyn-agent\n"
    "\n"
    "# Graceful shutdown timeout (allow in-progress transfers to complete)\n"
    "TimeoutStopSec=300\n"
    "KillMode=mixed\n"
    "KillSignal=SIGTERM\n"
    "\n"
    "# Security hardening\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "ReadWritePaths=/var/lib/vyn-agent\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Takes the template by value, so the shared constants stay intact. The first "@" is replaced; a
// template without one makes replace throw std::out_of_range.
std::string with_program(std::string unit, const std::string& program) {
    return unit.replace(unit.find('@'), 1, program);
}

// systemd's own reading of a written unit: no complaint, not even a warning ("Unbalanced quoting" is one).
void expect_systemd_reads(const fs::path& unit) {
    if (!fs::exists("/usr/bin/systemd-analyze")) return;  // the unit bytes are checked all the same
    ProcessSpec verify;
    verify.program = "/usr/bin/systemd-analyze";
    verify.args = {"verify", unit.string()};
    // The C locale and disabled colours keep the tool's messages plain, so they read well in a
    // failure report.
    verify.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"SYSTEMD_LOG_COLOR", "0"}};
    auto r = run_process(verify);
    // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().exit_code, 0) << r.value().err;
    // A warning need not change the exit status, so both output streams must be empty as well.
    EXPECT_EQ(r.value().out + r.value().err, "") << unit;
}

// A temporary world: config folder, system unit folder, an executable to install and the fake.
struct World {
    TempDir tmp;
    // Built from tmp, so it must stay declared after it.
    FakeSystemctl fake{tmp / "fake"};
    ServiceHost host;
    fs::path agent;

    // The root flag feeds host.is_root, so a test's privilege level does not depend on who runs
    // the tests.
    explicit World(bool root = false) {
        fs::create_directories(tmp / "config");
        agent = tmp / "agent";
        write_file(agent, "#!/bin/sh\n");
        // The execute bit is needed: the installer refuses a binary without it.
        fs::permissions(agent, fs::perms::owner_all);
        // Only named here, not created. Tests take its absence as proof that nothing was installed
        // at system level.
        host.system_unit_dir = tmp / "etc/systemd/system";
        // The lambda holds its own copy of the path and does not refer back to this object. A test
        // can replace the function to act as a machine without a config folder.
        host.config_dir = [dir = tmp / "config"] { return std::optional<fs::path>(dir); };
        host.is_root = [root] { return root; };
        // Every systemctl call goes to the fake, which records its arguments and replies with what
        // the test planned. A call without a planned answer fails with "unexpected call: " and the
        // arguments.
        host.systemctl = fake.program().string();
        host.child_env = fake.env();
    }
    // An executable copy of the agent script under the given name, in the temporary folder.
    fs::path program(const std::string& name) const {
        // The copy takes over the permissions, so it is executable too. copy_file throws if the
        // name already exists.
        fs::copy_file(agent, tmp / name);
        return tmp / name;
    }
    // Where a user-level unit must land, below the folder that config_dir returns. Its folders do
    // not exist until an install or a test creates them.
    fs::path user_unit() const { return tmp / "config/systemd/user/vyn-agent.service"; }
    fs::path system_unit() const { return tmp / "etc/systemd/system/vyn-agent.service"; }
    // Names the agent explicitly; a test that wants the fallback to the running program has to
    // reset binary_path.
    ServiceInstallOptions options(bool user) const {
        ServiceInstallOptions o;
        o.binary_path = agent;
        o.user = user;
        return o;
    }
};

TEST(ServiceInstaller, UserInstallWritesTheUserTemplateAndReloadsThenEnables) {
    // A unit systemd and its users read: 0644, whatever umask the installing shell has beyond group and others' write.
    test::ScopedUmask umask(022);
    World w;
    w.fake.answer("--user daemon-reload", 0);
    // Text on standard error with status 0 is not a failure, so the install must still succeed.
    w.fake.answer("--user enable vyn-agent", 0, "", "Created symlink.\n");
    auto options = w.options(true);
    options.config_path = w.tmp / "elsewhere.toml";  // carried, changes nothing

    auto r = install_service(w.host, options);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), "Service installed successfully at: " + w.user_unit().string() +
                             "\nUse 'systemctl --user start vyn-agent' to start the service.");
    // The unit names the resolved path, hence canonical: the temporary folder itself may be
    // reached through a link.
    EXPECT_EQ(read_file(w.user_unit()), with_program(kUserUnit, fs::canonical(w.agent).string()));
    struct stat st {};
    ASSERT_EQ(::stat(w.user_unit().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, including set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    expect_systemd_reads(w.user_unit());
    // Order matters: systemd has to reload before it can enable a unit it has not seen yet.
    EXPECT_EQ(w.fake.calls(), (Calls{"--user daemon-reload", "--user enable vyn-agent"}));
    EXPECT_FALSE(fs::exists(w.host.system_unit_dir));
}

TEST(ServiceInstaller, RootSystemInstallWritesTheSystemTemplateWithoutUserFlag) {
    World w(/*root=*/true);
    w.fake.answer("daemon-reload", 0);
    w.fake.answer("enable vyn-agent", 0);
    // Replacing an older unit truncates it.
    fs::create_directories(w.host.system_unit_dir);
    // Longer than the new unit, so leftover bytes would show up as a tail in the comparison below.
    write_file(w.system_unit(), std::string(5000, 'x'));
    auto options = w.options(false);
    options.description = "Backup agent";

    auto r = install_service(w.host, options);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), "Service installed successfully at: " + w.system_unit().string() +
                             "\nUse 'systemctl start vyn-agent' to start the service.");
    EXPECT_EQ(read_file(w.system_unit()), with_program(kSystemUnit, fs::canonical(w.agent).string()));
    expect_systemd_reads(w.system_unit());
    // At system level the calls carry no "--user", which would address the user's own service
    // manager instead.
    EXPECT_EQ(w.fake.calls(), (Calls{"daemon-reload", "enable vyn-agent"}));
}

TEST(ServiceInstaller, WithoutBinaryPathTheRunningProgramIsUsed) {
    World w;
    w.fake.answer("--user daemon-reload", 0);
    w.fake.answer("--user enable vyn-agent", 0);
    auto options = w.options(true);
    // The helper sets this path, so it has to be cleared to reach the fallback.
    options.binary_path.reset();
    ASSERT_TRUE(install_service(w.host, options).ok());
    // On Linux this link names the running program, here the test binary itself.
    EXPECT_EQ(read_file(w.user_unit()), with_program(kUserUnit, fs::read_symlink("/proc/self/exe").string()));
    expect_systemd_reads(w.user_unit());
}

// Every refusal must come before the first side effect: no folder created, no unit written and no
// systemctl call made. Each case changes one thing in an otherwise working setup.
TEST(ServiceInstaller, RefusalsAndPathFailuresWriteAndRunNothing) {
    struct Case {
        const char* name;
        bool user;
        // Runs after World and the default options exist, so it can change either the host or the
        // request.
        std::function<void(World&, ServiceInstallOptions&)> setup;
        ServiceError::Kind kind;
        std::string text;  // "@" stands for the temporary folder
    };
    // The description and the program path follow different rules. Control characters are refused
    // in both, but quotes are refused only in the path, and a backslash in the description only at
    // its end.
    const std::vector<Case> cases = {
        {"non-root system level", false, [](World&, ServiceInstallOptions&) {}, ServiceError::Kind::PermissionDenied,
         "System-level installation requires root privileges. Use --user for user-level installation or run with "
         "sudo."},
        {"missing binary", true, [](World& w, ServiceInstallOptions& o) { o.binary_path = w.tmp / "nope"; },
         ServiceError::Kind::InvalidPath, "Binary not found: @/nope"},
        {"no config folder", true,
         [](World& w, ServiceInstallOptions&) { w.host.config_dir = [] { return std::optional<fs::path>(); }; },
         ServiceError::Kind::InvalidPath, "Cannot determine config directory"},
        {"line feed in description", true,
         [](World&, ServiceInstallOptions& o) { o.description = "x\nExecStartPre=/bin/sh -c id"; },
         ServiceError::Kind::InvalidPath, "Description must not contain control characters"},
        {"carriage return in description", true, [](World&, ServiceInstallOptions& o) { o.description = "x\ry"; },
         ServiceError::Kind::InvalidPath, "Description must not contain control characters"},
        {"tab in description", true, [](World&, ServiceInstallOptions& o) { o.description = "x\ty"; },
         ServiceError::Kind::InvalidPath, "Description must not contain control characters"},
        {"DEL in description", true, [](World&, ServiceInstallOptions& o) { o.description = "x\x7fy"; },
         ServiceError::Kind::InvalidPath, "Description must not contain control characters"},
        {"C1 next-line in description", true, [](World&, ServiceInstallOptions& o) { o.description = "x\xc2\x85y"; },
         ServiceError::Kind::InvalidPath, "Description must not contain control characters"},
        {"line feed in program path", true,
         [](World& w, ServiceInstallOptions& o) { o.binary_path = w.program("ag\nent"); },
         ServiceError::Kind::InvalidPath, "Program path must not contain control characters"},
        // Each would join the next unit line to the description: the system unit would lose After=.
        {"description ending in a backslash", true, [](World&, ServiceInstallOptions& o) { o.description = "x\\"; },
         ServiceError::Kind::InvalidPath, "Description must not end with a backslash"},
        {"description ending in two backslashes", true,
         [](World&, ServiceInstallOptions& o) { o.description = "x\\\\"; }, ServiceError::Kind::InvalidPath,
         "Description must not end with a backslash"},
        {"single quote in program path", true,
         [](World& w, ServiceInstallOptions& o) { o.binary_path = w.program("it's"); }, ServiceError::Kind::InvalidPath,
         "Program path must not contain quotes, backslashes or invalid UTF-8"},
        {"double quote in program path", true,
         [](World& w, ServiceInstallOptions& o) { o.binary_path = w.program("a\"b"); }, ServiceError::Kind::InvalidPath,
         "Program path must not contain quotes, backslashes or invalid UTF-8"},
        {"backslash in program path", true,
         [](World& w, ServiceInstallOptions& o) { o.binary_path = w.program("a\\b"); }, ServiceError::Kind::InvalidPath,
         "Program path must not contain quotes, backslashes or invalid UTF-8"},
        {"invalid UTF-8 in program path", true,
         [](World& w, ServiceInstallOptions& o) { o.binary_path = w.program("a\xff"); },
         ServiceError::Kind::InvalidPath, "Program path must not contain quotes, backslashes or invalid UTF-8"},
        {"quote in the folder of the program", true,
         [](World& w, ServiceInstallOptions& o) {
             fs::create_directories(w.tmp / "o'dir");
             // The detour through ".." still leads to the same file. The quote sits in a folder
             // name, so checking the file name alone would miss it.
             o.binary_path = w.tmp / "o'dir/../o'dir/agent";
             fs::copy_file(w.agent, w.tmp / "o'dir/agent");
         },
         ServiceError::Kind::InvalidPath, "Program path must not contain quotes, backslashes or invalid UTF-8"},
        {"folder as binary", true, [](World& w, ServiceInstallOptions& o) { o.binary_path = w.tmp.path(); },
         ServiceError::Kind::InvalidPath, "Binary path is not an executable file: @"},
        {"file without execute bits", true,
         [](World& w, ServiceInstallOptions& o) {
             o.binary_path = w.tmp / "plain";
             write_file(*o.binary_path, "");
             // Sets the mode explicitly, so no execute bit is left whatever the umask was.
             fs::permissions(*o.binary_path, fs::perms::owner_read | fs::perms::owner_write);
         },
         ServiceError::Kind::InvalidPath, "Binary path is not an executable file: @/plain"},
        {"link to a folder", true,
         [](World& w, ServiceInstallOptions& o) {
             o.binary_path = w.tmp / "to-dir";
             // The link exists and its target is a folder, so the check must follow it; the
             // message still names the link, not the target.
             fs::create_directory_symlink(w.tmp / "config", *o.binary_path);
         },
         ServiceError::Kind::InvalidPath, "Binary path is not an executable file: @/to-dir"},
        {"device as binary", true, [](World&, ServiceInstallOptions& o) { o.binary_path = "/dev/null"; },
         ServiceError::Kind::InvalidPath, "Binary path is not an executable file: /dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not root, which is what refuses the system-level case. The remaining cases install at
        // user level, where root is not needed.
        World w(/*root=*/false);
        auto options = w.options(c.user);
        c.setup(w, options);
        auto r = install_service(w.host, options);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        std::string text = c.text;
        // Fills in the temporary folder, whose name differs from run to run. Texts without "@" are
        // compared as they stand.
        if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, w.tmp.path().string());
        EXPECT_EQ(r.error().text, text);
        // Checks the parent folder, not just the unit, so even creating directories too early
        // fails the case.
        EXPECT_FALSE(fs::exists(w.tmp / "config/systemd"));
        EXPECT_FALSE(fs::exists(w.host.system_unit_dir));
        EXPECT_EQ(w.fake.calls(), Calls{});
    }
}

// systemd expands "%" specifiers in unit values, so a literal percent sign must be written twice.
// Paths with a blank or "$" are put in double quotes; the arguments after them stay outside.
TEST(ServiceInstaller, SpecifiersAreDoubledAndOddPathsQuoted) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/vyn/agent", "/opt/vyn/agent start --daemon"},   {"/opt/100%/agent", "/opt/100%%/agent start --daemon"},
        {"/opt/my agent", "\"/opt/my agent\" start --daemon"}, {"/opt/$HOME/x", "\"/opt/$HOME/x\" start --daemon"},
        {"/opt/a b%c$d", "\"/opt/a b%%c$d\" start --daemon"},  {"/opt/;", "/opt/; start --daemon"},
    };
    // These paths need not exist: start_command only builds text. For "/opt/a b%c$d" the blank and
    // "$" call for quotes and "%" becomes "%%", while "$" stays single.
    for (const auto& [path, expected] : cases) EXPECT_EQ(start_command(path), expected) << path;

    World w;
    w.fake.answer("--user daemon-reload", 0);
    w.fake.answer("--user enable vyn-agent", 0);
    auto options = w.options(true);
    // In the description only "%" changes. Quotes and "$" are expected back exactly as given.
    options.description = "Agent at 100% \"quoted\" $HOME";
    fs::create_directories(w.tmp / "my dir$");
    options.binary_path = w.tmp / "my dir$/agent";
    fs::copy_file(w.agent, *options.binary_path);
    ASSERT_TRUE(install_service(w.host, options).ok());
    const std::string unit = read_file(w.user_unit());
    EXPECT_NE(unit.find("\nDescription=Agent at 100%% \"quoted\" $HOME\n"), std::string::npos) << unit;
    // Only the temporary folder is resolved here, since "my dir$" is a real folder. The leading
    // line feed in the pattern ties the match to the start of a line.
    EXPECT_NE(unit.find("\nExecStart=\"" + fs::canonical(w.tmp.path()).string() + "/my dir$/agent\" start --daemon\n"),
              std::string::npos)
        << unit;
    expect_systemd_reads(w.user_unit());
}

// The unit as systemd itself reads it: a quoted path with blanks and "$" must name the real program, and
// backslashes and quotes inside the description stay on its line.
TEST(ServiceInstaller, WrittenUnitsPassSystemdAnalyzeVerify) {
    // Skipped as a whole, because without the tool this test would have nothing left to check; the
    // other tests still compare bytes.
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    for (bool user : {true, false}) {
        SCOPED_TRACE(user ? "user" : "system");
        // Root for both rounds: the system level needs it, and a user-level install works for root
        // as well.
        World w(/*root=*/true);
        w.fake.answer(user ? "--user daemon-reload" : "daemon-reload", 0);
        w.fake.answer(user ? "--user enable vyn-agent" : "enable vyn-agent", 0);
        auto options = w.options(user);
        // Holds a backslash before "n", which must not turn into a line feed, and one before a
        // quote. It ends in a blank, so the rule against a final backslash does not apply.
        options.description = "Agent 100% $HOME C:\\new 'it' \"q\\\" ";
        // Blank, "$" and "%" in one folder name, so quoting and doubling must work together in the
        // same path.
        fs::create_directories(w.tmp / "my dir$%");
        options.binary_path = w.tmp / "my dir$%/agent";
        fs::copy_file(w.agent, *options.binary_path);
        // systemd-analyze checks that the program can be executed, so the mode is set outright.
        fs::permissions(*options.binary_path, fs::perms::owner_all);
        ASSERT_TRUE(install_service(w.host, options).ok());
        expect_systemd_reads(user ? w.user_unit() : w.system_unit());
    }
}

// The unit is written before the first systemctl call and is not rolled back when a call fails. A
// failure before the unit is in place, as in the last block, runs no call at all.
TEST(ServiceInstaller, InstallFailuresOfSystemctlKeepTheUnit) {
    {
        World w;
        w.fake.answer("--user daemon-reload", 1, "", "Failed to connect to bus\n");
        auto r = install_service(w.host, w.options(true));
        ASSERT_FALSE(r.ok());
        // The message drops both "--user" and the line feed that ended systemctl's text.
        EXPECT_EQ(r.error().display(), "Command failed: systemctl daemon-reload failed: Failed to connect to bus");
        EXPECT_TRUE(fs::exists(w.user_unit()));
        // A failed reload ends the install, so enable is never tried.
        EXPECT_EQ(w.fake.calls(), (Calls{"--user daemon-reload"}));
    }
    {
        World w;
        w.fake.answer("--user daemon-reload", 0);
        w.fake.answer("--user enable vyn-agent", 1, "", "no\n");
        auto r = install_service(w.host, w.options(true));
        ASSERT_FALSE(r.ok());
        // text is the bare message; display() puts the "Command failed: " prefix before it.
        EXPECT_EQ(r.error().text, "systemctl enable vyn-agent failed: no");
        EXPECT_TRUE(fs::exists(w.user_unit()));
        EXPECT_EQ(w.fake.calls(), (Calls{"--user daemon-reload", "--user enable vyn-agent"}));
    }
    {
        World w;  // a file where the folder should be
        // The folder config/systemd/user cannot be created below a plain file, which gives
        // ENOTDIR, number 20 on Linux.
        write_file(w.tmp / "config/systemd", "");
        auto r = install_service(w.host, w.options(true));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ServiceError::Kind::Io);
        EXPECT_EQ(r.error().display(), "IO error: Not a directory (os error 20)");
        EXPECT_EQ(cli::service_error_debug(r.error()),
                  "Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\" })");
        EXPECT_EQ(w.fake.calls(), Calls{});
    }
}

// Lowers the file size limit for one test, with the signal that would end the process ignored, so a write
// beyond it fails with EFBIG.
class ScopedFileSizeLimit {
public:
    // The signal is ignored before the limit drops, so there is no moment in which a large write
    // could end the process. Only the soft limit changes: the hard limit stays, which lets the
    // destructor raise the soft one again without privileges.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse order, so the signal stays ignored until the limit is back.
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }
    // Both settings belong to the whole process; a copy would restore them a second time, possibly
    // over a newer value.
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit old_{};
    // The handler found on entry, put back by the destructor in place of a fixed default.
    sighandler_t old_signal_ = SIG_DFL;
};

// The order of a directory listing is unspecified, so comparing the result directly suits only
// folders expected to hold a single file. A missing folder throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Covers both outcomes of a replacement. A failed write must leave the old bytes, no stray file
// and no systemctl call; a successful one must leave the full new text, the right mode and again
// no stray file.
TEST(ServiceInstaller, UnitIsReplacedWholeOrNotAtAll) {
    const std::string old_unit = "[Unit]\nDescription=older\n" + std::string(4000, '#') + "\n";
    {
        SCOPED_TRACE("a write that fails leaves the old unit");
        World w;
        fs::create_directories(w.user_unit().parent_path());
        write_file(w.user_unit(), old_unit);
        // The lambda confines the limit to the install. It is lifted before the asserts, so test
        // output and file reads run under normal conditions.
        auto r = [&] {
            // The unit is longer than 100 bytes, so writing it hits the limit with EFBIG, number
            // 27 on Linux. The old unit was put in place before the limit applied.
            ScopedFileSizeLimit limit(100);
            return install_service(w.host, w.options(true));
        }();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "IO error: File too large (os error 27)");
        EXPECT_EQ(read_file(w.user_unit()), old_unit);
        // Also rules out a half-written temporary file left beside the unit.
        EXPECT_EQ(names_in(w.user_unit().parent_path()), std::vector<std::string>{"vyn-agent.service"});
        EXPECT_EQ(w.fake.calls(), Calls{});
    }
    struct Case {
        const char* name;
        std::optional<mode_t> old_mode;  // none: no unit yet
        mode_t umask;
        mode_t mode;
    };
    // A new unit starts from 0644 and loses the umask bits: 0644 with umask 027 gives 0640, and
    // umask 0 does not widen it to 0666. A replaced unit keeps its old mode: 0664 stays 0664
    // although umask 022 would remove the group's write bit.
    const std::vector<Case> cases = {
        {"new unit: 0644 less the umask", std::nullopt, 027, 0640},
        {"new unit under a wide umask", std::nullopt, 0, 0644},
        {"replaced unit keeps a narrower mode", 0600, 022, 0600},
        {"replaced unit keeps a wider mode", 0664, 022, 0664},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.fake.answer("--user daemon-reload", 0);
        w.fake.answer("--user enable vyn-agent", 0);
        if (c.old_mode) {
            fs::create_directories(w.user_unit().parent_path());
            write_file(w.user_unit(), old_unit);
            // chmod is not affected by the umask, so the old unit gets precisely the mode of the
            // case.
            ASSERT_EQ(::chmod(w.user_unit().c_str(), *c.old_mode), 0);
        }
        {
            // Covers the install alone; the files of the setup were created under the normal
            // umask.
            test::ScopedUmask umask(c.umask);
            auto r = install_service(w.host, w.options(true));
            ASSERT_TRUE(r.ok()) << r.error().display();
        }
        EXPECT_EQ(read_file(w.user_unit()), with_program(kUserUnit, fs::canonical(w.agent).string()));
        struct stat st {};
        ASSERT_EQ(::stat(w.user_unit().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(names_in(w.user_unit().parent_path()), std::vector<std::string>{"vyn-agent.service"});
    }
}

// Fixes which steps may fail. A failed stop ends the uninstall with the unit kept, a failed reload
// is reported with the unit already removed, and failures of disable and reset-failed are ignored.
TEST(ServiceInstaller, UninstallCallsInOrder) {
    struct Case {
        const char* name;
        // Standard output of is-active. This text decides whether a stop is needed, and
        // surrounding blanks do not count: "  active  " is still active.
        std::string is_active;
        std::vector<std::tuple<std::string, int, std::string>> answers;  // args, status, stderr
        Calls calls;
        std::string printed;
        std::string failure;  // empty: success
        // Given apart from failure because the two can go together: when the reload fails, the
        // unit is already gone.
        bool unit_removed;
    };
    // The answers cover only the calls expected after is-active, so an extra or misplaced call
    // shows up in the recorded list.
    const std::vector<Case> cases = {
        {"active",
         "active\n",
         {{"--user stop vyn-agent", 0, ""},
          {"--user disable vyn-agent", 0, ""},
          {"--user daemon-reload", 0, ""},
          {"--user reset-failed vyn-agent", 0, ""}},
         {"--user is-active vyn-agent", "--user stop vyn-agent", "--user disable vyn-agent", "--user daemon-reload",
          "--user reset-failed vyn-agent"},
         "Service is running. Stopping it...\n",
         "",
         true},
        {"inactive, disable and reset-failed failing",
         "inactive\n",
         {{"--user disable vyn-agent", 1, "x"},
          {"--user daemon-reload", 0, ""},
          {"--user reset-failed vyn-agent", 1, "y"}},
         {"--user is-active vyn-agent", "--user disable vyn-agent", "--user daemon-reload",
          "--user reset-failed vyn-agent"},
         "",
         "",
         true},
        {"stop failing",
         "  active  \n",
         {{"--user stop vyn-agent", 5, "cannot stop\n"}},
         {"--user is-active vyn-agent", "--user stop vyn-agent"},
         "Service is running. Stopping it...\n",
         "systemctl stop vyn-agent failed: cannot stop",
         false},
        {"daemon-reload failing",
         "unknown\n",
         {{"--user disable vyn-agent", 0, ""}, {"--user daemon-reload", 1, "bus\n"}},
         {"--user is-active vyn-agent", "--user disable vyn-agent", "--user daemon-reload"},
         "",
         "systemctl daemon-reload failed: bus",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fs::create_directories(w.user_unit().parent_path());
        write_file(w.user_unit(), "old");
        // is-active's status never matters.
        w.fake.answer("--user is-active vyn-agent", 3, c.is_active);
        // Standard output stays empty for these calls; only the status and standard error matter.
        for (const auto& [args, status, err] : c.answers) w.fake.answer(args, status, "", err);
        std::ostringstream out;
        auto r = uninstall_service(w.host, true, out);
        // The calls, the printed text and the unit file are compared before the branch, so they
        // are checked for failing cases as well.
        EXPECT_EQ(w.fake.calls(), c.calls);
        EXPECT_EQ(out.str(), c.printed);
        EXPECT_EQ(fs::exists(w.user_unit()), !c.unit_removed);
        if (c.failure.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(),
                      "Service uninstalled successfully.\nUnit file removed from: " + w.user_unit().string());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ServiceError::Kind::CommandFailed);
            EXPECT_EQ(r.error().text, c.failure);
        }
    }
}

// A unit file that is already absent does not fail the uninstall: the calls and the final text are
// the same as after a real removal.
TEST(ServiceInstaller, UninstallWithoutUnitFileAndSystemLevel) {
    World root(/*root=*/true);
    root.fake.answer("is-active vyn-agent", 3, "inactive\n");
    root.fake.answer("disable vyn-agent", 0);
    root.fake.answer("daemon-reload", 0);
    root.fake.answer("reset-failed vyn-agent", 0);
    std::ostringstream out;
    auto r = uninstall_service(root.host, false, out);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), "Service uninstalled successfully.\nUnit file removed from: " + root.system_unit().string());
    EXPECT_EQ(root.fake.calls(),
              (Calls{"is-active vyn-agent", "disable vyn-agent", "daemon-reload", "reset-failed vyn-agent"}));

    // Not root by default, so the system level is refused before any systemctl call, even the
    // harmless is-active query.
    World user;
    auto refused = uninstall_service(user.host, false, out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(cli::service_error_debug(refused.error()),
              "PermissionDenied(\"System-level uninstallation requires root privileges. Use --user for user-level "
              "uninstallation or run with sudo.\")");
    EXPECT_EQ(user.fake.calls(), Calls{});
}

// A link whose target is gone counts as missing for fs::exists, which follows links. The uninstall
// must remove the link itself all the same.
TEST(ServiceInstaller, UninstallRemovesADanglingLink) {
    World w;
    w.fake.answer("--user is-active vyn-agent", 3, "inactive\n");
    w.fake.answer("--user disable vyn-agent", 0);
    w.fake.answer("--user daemon-reload", 0);
    w.fake.answer("--user reset-failed vyn-agent", 0);
    fs::create_directories(w.user_unit().parent_path());
    fs::create_symlink(w.tmp / "gone.service", w.user_unit());
    std::ostringstream out;
    auto r = uninstall_service(w.host, true, out);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // symlink_status looks at the link, not its target. fs::exists would answer false here even if
    // the link were still in place.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(w.user_unit())));
}

TEST(ServiceInstaller, StatusAndSystemctlOutput) {
    World w;
    w.fake.answer("--user status vyn-agent", 0, "running \xff\n");
    auto running = service_status(w.host, true);
    ASSERT_TRUE(running.ok());
    // The byte 0xff cannot occur in UTF-8 and comes back as U+FFFD, whose three bytes are EF BF
    // BD. The closing line feed is kept, unlike in error texts.
    EXPECT_EQ(running.value(), "running \xef\xbf\xbd\n");

    w.fake.answer("status vyn-agent", 4, "", "Unit vyn-agent.service could not be found.\n");
    auto missing = service_status(w.host, false);  // neither level is refused
    ASSERT_FALSE(missing.ok());
    // systemctl's own standard error becomes the tail of the message, trimmed of its line feed.
    EXPECT_EQ(missing.error().display(),
              "Command failed: systemctl status vyn-agent failed: Unit vyn-agent.service could not be found.");
    EXPECT_EQ(w.fake.calls(), (Calls{"--user status vyn-agent", "status vyn-agent"}));

    // systemctl's text stays on the one failure line and cannot drive the terminal; the payload keeps it.
    w.fake.answer("--user daemon-reload", 1, "", "first\x1b[2J\nsecond\r\n\n");
    // Calls the shared helper directly, to look at the error text without an install around it.
    auto reload = run_systemctl(w.host, true, {"daemon-reload"});
    ASSERT_FALSE(reload.ok());
    // Only the line ends at the tail are trimmed; the escape byte and the inner line feed stay in
    // the payload.
    EXPECT_EQ(reload.error().text, "systemctl daemon-reload failed: first\x1b[2J\nsecond");
    EXPECT_EQ(reload.error().display(), "Command failed: systemctl daemon-reload failed: first\\u{1b}[2J\\nsecond");
}

TEST(ServiceInstaller, MissingSystemctl) {
    World w;
    // Neither the file nor its folder exists, so the program cannot even be started, which differs
    // from a call that runs and fails.
    w.host.systemctl = (w.tmp / "absent/systemctl").string();
    // The text names no systemctl subcommand, so all three operations report the same message.
    const std::string failure = "Failed to execute systemctl: No such file or directory";

    auto installed = install_service(w.host, w.options(true));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, failure);
    EXPECT_TRUE(fs::exists(w.user_unit()));  // written before the first call, and kept

    std::ostringstream out;
    auto removed = uninstall_service(w.host, true, out);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text, failure);
    // The exit status of is-active is ignored, but failing to start it is not: the uninstall stops
    // at that first call, before the unit is removed.
    EXPECT_TRUE(fs::exists(w.user_unit()));

    auto status = service_status(w.host, true);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ServiceError::Kind::CommandFailed);
    EXPECT_EQ(status.error().text, failure);
}

// Runs the command layer over the same fake. Progress and systemctl's text go to out, the readable
// error goes to err, and the returned error carries the debug form. The streams are emptied
// between steps so that each is compared alone.
TEST(ServiceCommand, StreamsAndErrorRendering) {
    World w;
    std::ostringstream out, err;
    // Install without the user flag means system level, which this non-root host refuses. The
    // progress line is already out by then.
    auto refused = cli::run_service_command(ServiceCommand{ServiceCommand::Install{}}, w.host, out, err);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(out.str(), "Installing systemd service (system-level)...\n");
    EXPECT_EQ(err.str(),
              "Error: Permission denied: System-level installation requires root privileges. Use --user for "
              "user-level installation or run with sudo.\n");
    EXPECT_EQ(refused.error().debug,
              "PermissionDenied(\"System-level installation requires root privileges. Use --user for user-level "
              "installation or run with sudo.\")");

    w.fake.answer("--user status vyn-agent", 0, "active\n");
    out.str("");
    err.str("");
    ServiceCommand status{ServiceCommand::Status{}};
    std::get<ServiceCommand::Status>(status.value).user = true;
    ASSERT_TRUE(cli::run_service_command(status, w.host, out, err).ok());
    // The command adds a line feed after the status text, which already ends in one.
    EXPECT_EQ(out.str(), "active\n\n");
    EXPECT_EQ(err.str(), "");

    out.str("");
    ServiceCommand uninstall{ServiceCommand::Uninstall{}};
    std::get<ServiceCommand::Uninstall>(uninstall.value).user = true;
    // Nothing is planned for these calls, so the fake fails them all. Failures of is-active and
    // disable are tolerated, which makes daemon-reload the first to be reported.
    auto failed = cli::run_service_command(uninstall, w.host, out, err);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(out.str(), "Uninstalling systemd service (user-level)...\n");
    EXPECT_EQ(err.str(),
              "Error: Command failed: systemctl daemon-reload failed: unexpected call: --user "
              "daemon-reload\n");
    EXPECT_EQ(failed.error().debug,
              "CommandFailed(\"systemctl daemon-reload failed: unexpected call: --user daemon-reload\")");

    // A stopped unit: systemctl status exits with 3 and its text is still shown, before the failure lines.
    const std::string stopped = "\xe2\x97\x8b vyn-agent.service - Vyn Agent\n     Active: inactive (dead)\n";
    // Takes the place of the earlier answer for the same arguments.
    w.fake.answer("--user status vyn-agent", 3, stopped);
    out.str("");
    err.str("");
    auto inactive = cli::run_service_command(status, w.host, out, err);
    ASSERT_FALSE(inactive.ok());
    EXPECT_EQ(out.str(), stopped + "\n");
    // The message ends after the colon because systemctl wrote nothing to standard error; its text
    // went to out instead.
    EXPECT_EQ(err.str(), "Error: Command failed: systemctl status vyn-agent failed: \n");
    EXPECT_EQ(inactive.error().debug, "CommandFailed(\"systemctl status vyn-agent failed: \")");

    // Other commands never show a failed call's standard output.
    w.fake.answer("--user is-active vyn-agent", 0, "active\n");
    // The two streams get different texts, so the checks below can tell which one was shown:
    // "refused" must appear and "stop output" must not.
    w.fake.answer("--user stop vyn-agent", 1, "stop output\n", "refused\n");
    out.str("");
    err.str("");
    ASSERT_FALSE(cli::run_service_command(uninstall, w.host, out, err).ok());
    // The notice about stopping is printed before the stop is attempted, so it appears even though
    // the stop fails.
    EXPECT_EQ(out.str(), "Uninstalling systemd service (user-level)...\nService is running. Stopping it...\n");
    EXPECT_EQ(err.str(), "Error: Command failed: systemctl stop vyn-agent failed: refused\n");
}

}  // namespace
}  // namespace vyn::service
