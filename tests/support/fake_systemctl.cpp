/*
 * Creates a bash script that stands in for systemctl and shares a folder with the test. The test
 * leaves answers there as files, the script looks one up by its joined arguments and appends each
 * call to a log that the test reads back. The script finds the folder through FAKE_SYSTEMCTL_DIR,
 * so a child has to run with the variables from env().
 */
#include "support/fake_systemctl.hpp"

#include <sstream>

#include "support/temp_dir.hpp"

namespace vyn::test {
namespace {

namespace fs = std::filesystem;

// Must give the same name as ${k// /_} in the script: "--user enable vyn-agent" becomes
// "--user_enable_vyn-agent" on both sides.
std::string key_of(std::string args) {
    for (char& c : args) {
        if (c == ' ') c = '_';
    }
    return args;
}

}  // namespace

FakeSystemctl::FakeSystemctl(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "answers");
    // Builtins only, but for an answer's non-empty output: a test makes many calls.
    write_file(program(),
               "#!/bin/bash\n"
               "d=\"$FAKE_SYSTEMCTL_DIR\"\n"
               "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
               "k=\"$*\"\n"
               "a=\"$d/answers/${k// /_}\"\n"
               "if [ ! -f \"$a.status\" ]; then echo \"unexpected call: $*\" >&2; exit 99; fi\n"
               "[ -s \"$a.out\" ] && cat \"$a.out\"\n"
               "[ -s \"$a.err\" ] && cat \"$a.err\" >&2\n"
               "read -r status < \"$a.status\"\n"
               "exit \"$status\"\n");
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
}

void FakeSystemctl::answer(const std::string& args, int status, const std::string& out, const std::string& err) const {
    const fs::path base = dir_ / "answers" / key_of(args);
    write_file(base.string() + ".out", out);
    write_file(base.string() + ".err", err);
    // Written last because the script takes this file's presence as the sign that the call is
    // expected.
    write_file(base.string() + ".status", std::to_string(status));
}

std::vector<std::string> FakeSystemctl::calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(dir_ / "calls")) return lines;
    std::istringstream in(read_file(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::map<std::string, std::string> FakeSystemctl::env() const {
    return {{"PATH", bin_dir().string() + ":/usr/bin:/bin"}, {"FAKE_SYSTEMCTL_DIR", dir_.string()}, {"LC_ALL", "C"}};
}

}  // namespace vyn::test
