// libcurl is opened only by commands that speak HTTP or FTP, and its absence is reported, not fatal.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_runner.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::run_cli;
using test::TempDir;

TEST(CurlOnDemand, JobsListDoesNotLoadLibcurl) {
    TempDir home;
    // The dynamic loader names every library it opens, at start-up or later.
    auto listed = run_cli(home.path(), {"jobs", "list"}, {{"LD_DEBUG", "libs"}});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.err.find("libsqlite3.so"), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.find("libcurl"), std::string::npos) << listed.err;
}

TEST(CurlOnDemand, WithoutUsableLibcurlThereIsNoDashboardClient) {
    TempDir home;
    std::filesystem::create_directories(home / "vyn-agent");
    test::write_file(home / "vyn-agent/config.toml",
                     "app_version = \"0.3.0\"\nlog_level = \"info\"\nbandwidth_limit_mbps = 5\n"
                     "dashboard_url = \"http://127.0.0.1:" +
                         std::to_string(test::closed_port()) + "\"\napi_key = \"vynlk_0123456789abcdef\"\n");
    // A library without curl's functions found first under libcurl's name.
    std::filesystem::create_directories(home / "lib");
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libuuid.so.1", home / "lib/libcurl.so.4");

    // The client build fails, so the command goes on as with no dashboard configured: no sends, no
    // resend warnings, no dashboard warning lines.
    auto created = run_cli(home.path(), {"jobs", "create", "-s", "/srv/in", "-d", "/srv/out", "--schedule", "oneshot"},
                           {{"LD_LIBRARY_PATH", (home / "lib").string()}});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    EXPECT_NE(created.out.find("created with ID: "), std::string::npos) << created.out;
    EXPECT_EQ(created.out.find("Request failed"), std::string::npos) << created.out;
    EXPECT_EQ(created.err, "");

    // Neither command logs the creation of a client it did not create.
    auto listed = run_cli(home.path(), {"list-transfers"}, {{"LD_LIBRARY_PATH", (home / "lib").string()}});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    for (const auto& out : {created.out, listed.out}) {
        EXPECT_EQ(out.find("Creating HTTP client"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace vyn
