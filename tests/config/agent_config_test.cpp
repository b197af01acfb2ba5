// config.toml: defaults, strict reading, exact writing, atomic private saves, error renderings.
#include "config/agent_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The prefix macro is a string literal, joined to the digits at compile time. The whole key must
// pass the check in load(), which the round trips below depend on.
constexpr const char* kKey = VYN_API_KEY_PREFIX_1 "0123456789abcdef";

// Each field that a save can write is set here, so a key that is lost or out of order shows up in
// the exact text compared below. The agent key holds quotes and ends in a backslash, which would
// break the TOML string if written unescaped.
AgentConfig full_config() {
    AgentConfig c;
    c.dashboard_url = "https://dash.example.test";
    c.api_key = kKey;
    c.agent_key = "agent-key-\"quoted\"\\";
    c.telemetry_enabled = false;
    c.machine_id = "machine-1";
    c.agent_id = "agent-1";
    c.app_version = "0.3.0";
    c.bandwidth_limit_mbps = 100;
    c.log_level = "debug";
    return c;
}

TEST(AgentConfig, MissingFileGivesUnwrittenDefaults) {
    TempDir dir;
    // The parent folder is missing too, so the test can tell that loading creates neither the file
    // nor its folder.
    auto path = dir / "nested/config.toml";
    auto loaded = AgentConfig::load(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->dashboard_url, std::optional<std::string>(kDefaultDashboardUrl));
    EXPECT_EQ(loaded->telemetry_enabled, std::optional<bool>(true));
    EXPECT_EQ(loaded->app_version, "0.3.0");
    EXPECT_FALSE(loaded->api_key);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir / "nested"));
}

TEST(AgentConfig, SaveWritesKeysInOrderPrivatelyAndRoundTrips) {
    TempDir dir;
    // Neither a nor b exists yet; save() has to create both.
    auto path = dir / "a/b/config.toml";
    auto config = full_config();
    ASSERT_TRUE(config.save(path).ok());
    EXPECT_EQ(read_file(path),
              "dashboard_url = \"https://dash.example.test\"\n"
              "api_key = \"" VYN_API_KEY_PREFIX_1
              "0123456789abcdef\"\n"
              "agent_key = \"agent-key-\\\"quoted\\\"\\\\\"\n"
              "telemetry_enabled = false\n"
              "machine_id = \"machine-1\"\n"
              "agent_id = \"agent-1\"\n"
              "app_version = \"0.3.0\"\n"
              "bandwidth_limit_mbps = 100\n"
              "log_level = \"debug\"\n");
    // The file holds keys, so only its owner may read or write it.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = AgentConfig::load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
    EXPECT_EQ(*loaded, config);

    // A file that was readable by others becomes private on the next save, and no temporary is left.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(config.save(path).ok());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folder holds one entry, config.toml itself; a temporary left by either save would make
    // it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(AgentConfig, SaveKeepsLinksAndOwnerAndStaysPrivate) {
    TempDir dir;
    const auto config = full_config();
    // This is the text a save should produce, taken once so that the checks below need only
    // compare files with it.
    const std::string text = *config.to_toml();
    // stat follows links, so this gives the mode of the file behind a name. The mask also keeps
    // the setuid, setgid and sticky bits, which must end up clear.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    };

    // A link stays and its target gets the new text.
    write_file(dir / "target.toml", "old");
    // The link's target is relative, so it has to be resolved from the link's own folder and not
    // from the working directory.
    std::filesystem::create_symlink("target.toml", dir / "link.toml");
    ASSERT_TRUE(config.save(dir / "link.toml").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.toml"));
    EXPECT_EQ(read_file(dir / "target.toml"), text);
    EXPECT_EQ(mode_of(dir / "target.toml"), 0600u);

    // A file with another hard link is written in place, so both names show the new text.
    write_file(dir / "hard.toml", "old");
    chmod((dir / "hard.toml").c_str(), 0644);
    std::filesystem::create_hard_link(dir / "hard.toml", dir / "other.toml");
    ASSERT_TRUE(config.save(dir / "hard.toml").ok());
    // Replacing hard.toml by a rename would give it a new inode and leave "old" under this name.
    // The mode belongs to the shared inode, so it is tightened for both names as well.
    EXPECT_EQ(read_file(dir / "other.toml"), text);
    EXPECT_EQ(mode_of(dir / "other.toml"), 0600u);

    // Saved by root, another user's file stays theirs.
    if (geteuid() == 0) {
        // Giving a file to another user needs root, so this part runs only then. A save that put a
        // new file in place without restoring the owner would leave it with root's ids.
        write_file(dir / "theirs.toml", "old");
        ASSERT_EQ(chown((dir / "theirs.toml").c_str(), 4321, 4322), 0);
        chmod((dir / "theirs.toml").c_str(), 0640);
        ASSERT_TRUE(config.save(dir / "theirs.toml").ok());
        struct stat st {};
        ASSERT_EQ(stat((dir / "theirs.toml").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
        // The owner and group are kept but the mode is not: the group's read permission from 0640
        // is taken away.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(dir / "theirs.toml"), text);
    }

    // A folder is refused and nothing is left behind.
    std::filesystem::create_directory(dir / "folder.toml");
    auto folder = config.save(dir / "folder.toml");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().display(), "Failed to write config file: Is a directory");
    // The saves above used this folder too, so the check also covers temporaries they might have
    // left.
    EXPECT_TRUE(test::temp_files_in(dir.path()).empty());
}

TEST(AgentConfig, AbsentFieldsAreOmittedAndUnknownKeysDropped) {
    TempDir dir;
    // Default construction leaves the optional fields empty, unlike defaults(), which fills in the
    // dashboard address and telemetry. Saving does not validate: this file has no API key, and
    // load() would refuse it.
    AgentConfig bare;
    bare.app_version = "0.3.0";
    ASSERT_TRUE(bare.save(dir / "c.toml").ok());
    EXPECT_EQ(read_file(dir / "c.toml"), "app_version = \"0.3.0\"\n");

    // The unknown table stands last because in TOML the keys after a table header belong to that
    // table. The missing dashboard_url is only a warning, so the load succeeds.
    write_file(dir / "x.toml", std::string("api_key = \"") + kKey +
                                   "\"\napp_version = \"1.0\"\nextra = 5\nbandwidth_limit_mbps = 5\n"
                                   "log_level = \"info\"\n[section]\nk = \"v\"\n");
    auto loaded = AgentConfig::load(dir / "x.toml");
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
    // Loading keeps just the known fields, so saving over the same file drops the rest for good.
    ASSERT_TRUE(loaded->save(dir / "x.toml").ok());
    std::string text = read_file(dir / "x.toml");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("section"), std::string::npos);
    // A file without telemetry_enabled or dashboard_url keeps them absent.
    EXPECT_FALSE(loaded->telemetry_enabled);
    EXPECT_FALSE(loaded->dashboard_url);
}

TEST(AgentConfig, LoadFailuresInTheirDebugForm) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string debug_prefix;  // expected start of the debug rendering
        std::string fragment;      // and a part of it
    };
    // Reading, parsing and validation fail in that order. Bytes that are not UTF-8 are a ReadError
    // before any TOML is parsed, and a missing app_version is a ParseError before the key "x" is
    // judged. Validation then collects its errors and warnings together: an absent log level is a
    // warning, but "loud" is an error and its warning goes away. An empty fragment matches any
    // text; in those cases the prefix is the whole expected rendering.
    const std::vector<Case> cases = {
        {"", "ParseError(", "missing field `app_version`"},
        {"api_key = \"x\"\n", "ParseError(", "missing field `app_version`"},
        {"app_version = \"0.3.0\"\ntelemetry_enabled = \"yes\"\n", "ParseError(", "expected a boolean"},
        {"app_version = \"0.3.0\"\nbandwidth_limit_mbps = -1\n", "ParseError(", "expected u64"},
        {"app_version = \"0.3.0\"\nbandwidth_limit_mbps = 1.5\n", "ParseError(", "expected u64"},
        {"app_version = \"0.3.0\"\napp_version = \"0.4.0\"\n", "ParseError(", "TOML parse error"},
        // A non-ASCII character where whitespace may stand (here a typo in a key) is an error like any other.
        {"app_version = \"0.3.0\"\ncaf\xc3\xa9 = 1\n", "ParseError(", "TOML parse error"},
        {"app_version = \"0.3.0\"\n",
         "ValidationErrors { errors: [InvalidApiKey], warnings: [DashboardUrlNotSet, BandwidthLimitNotSet, "
         "LogLevelNotSet] }",
         ""},
        {"dashboard_url = \"https://d.test\"\napp_version = \"0.3.0\"\nlog_level = \"loud\"\n",
         "ValidationErrors { errors: [InvalidApiKey, InvalidLogLevel], warnings: [BandwidthLimitNotSet] }", ""},
        {"app_version = \"0.3.0\"\n\xff", "ReadError(\"stream did not contain valid UTF-8\")", ""},
    };
    for (const auto& c : cases) {
        write_file(dir / "config.toml", c.text);
        auto loaded = AgentConfig::load(dir / "config.toml");
        ASSERT_FALSE(loaded.ok()) << c.text;
        std::string debug = loaded.error().debug();
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(debug.rfind(c.debug_prefix, 0), 0u) << c.text << " -> " << debug;
        EXPECT_NE(debug.find(c.fragment), std::string::npos) << c.text << " -> " << debug;
        EXPECT_EQ(debug.find('\n'), std::string::npos) << "debug form stays on one line: " << debug;
    }

    // A folder can be opened for reading on Linux, so it needs an error of its own.
    auto folder = AgentConfig::load(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().display(), "Failed to read config file: Is a directory");
}

TEST(AgentConfig, LoadAcceptsOnlySmallRegularFiles) {
    TempDir dir;
    // A valid file padded with a comment to `size` bytes.
    auto padded = [](size_t size) {
        // The size must be greater than the length of the text, or the subtraction below wraps
        // round to a huge count. The text ends in a newline, so the # starts a comment line and
        // the file stays valid TOML.
        std::string text = *full_config().to_toml();
        text += "#";
        text += std::string(size - text.size(), 'x');
        EXPECT_EQ(text.size(), size);
        return text;
    };
    // The limit is inclusive: a file of exactly this size loads, and large.toml below, one byte
    // longer, is refused.
    write_file(dir / "exact.toml", padded(kSmallFileLimit));
    auto exact = AgentConfig::load(dir / "exact.toml");
    ASSERT_TRUE(exact.ok()) << exact.error().debug();
    EXPECT_EQ(exact->api_key, full_config().api_key);

    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    // Reading /dev/zero never reaches an end, and its size says nothing of that, so the kind of
    // file has to be checked and not only its length. The links show that the check applies to
    // what a name leads to.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.toml");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "folder", dir / "folder.toml");
    write_file(dir / "large.toml", padded(kSmallFileLimit + 1));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fifo.toml", "not a regular file"},
        {"zero.toml", "not a regular file"},
        {"folder.toml", "Is a directory"},
        {"large.toml", "file is larger than 1 MiB"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // Without the checks a FIFO with no writer would block here for ever.
        test::PipeReleaser release(dir / name, std::chrono::seconds(10));
        const auto begin = std::chrono::steady_clock::now();
        auto loaded = AgentConfig::load(dir / name);
        // The bound is half the time given to the releaser, so a load that blocks until it is
        // released fails here instead of passing late.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        ASSERT_FALSE(loaded.ok());
        // The same message appears in both renderings: quoted inside the error's name for
        // debugging, and after a plain sentence for the user.
        EXPECT_EQ(loaded.error().debug(), "ReadError(\"" + message + "\")");
        EXPECT_EQ(loaded.error().display(), "Failed to read config file: " + message);
    }
}

TEST(AgentConfig, SaveFailuresAreWriteErrors) {
    TempDir dir;
    AgentConfig c = AgentConfig::defaults();
    // A regular file stands where a folder is needed, so the parent of config.toml cannot be
    // created.
    write_file(dir / "file", "x");
    auto under_file = c.save(dir / "file/config.toml");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().debug().rfind("WriteError(", 0), 0u);
    // The root path names a folder and leaves no file name to write to.
    auto root = c.save("/");
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().display().rfind("Failed to write config file: ", 0), 0u);
    // A failed save leaves an existing file as it was.
    ASSERT_TRUE(c.save(dir / "keep.toml").ok());
    std::string before = read_file(dir / "keep.toml");
    AgentConfig bad = c;
    // These bytes are not UTF-8 and cannot stand in a TOML string, so the save fails while making
    // the text, before the existing file is touched.
    bad.api_key = std::string("\xff\xfe");
    auto serialize = bad.save(dir / "keep.toml");
    ASSERT_FALSE(serialize.ok());
    EXPECT_EQ(serialize.error().debug().rfind("SerializeError(", 0), 0u);
    EXPECT_EQ(read_file(dir / "keep.toml"), before);
}

TEST(AgentConfig, ResolvesPathUnderConfigFolder) {
    // A path given by the caller is returned as it is: the .. is not resolved and no folder is put
    // in front.
    EXPECT_EQ(resolve_config_path(std::string("rel/../x.toml")), std::filesystem::path("rel/../x.toml"));
    TempDir dir;
    {
        // The block ends this setting before the next one of the same variable starts.
        const test::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
        EXPECT_EQ(resolve_config_path(std::nullopt), dir.path() / "vyn-agent" / "config.toml");
    }
    // The XDG rules accept only absolute paths, so a relative value is ignored and the folder
    // falls back to .config under HOME.
    const test::ScopedEnv config_home("XDG_CONFIG_HOME", "relative/path");
    const test::ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(resolve_config_path(std::nullopt), dir.path() / ".config" / "vyn-agent" / "config.toml");
}

}  // namespace
}  // namespace vyn
