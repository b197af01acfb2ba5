// A stand-in systemctl: a shell script that logs its arguments, answers as the test tells it and
// fails (status 99) any call the test did not expect.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vyn::test {

class FakeSystemctl {
public:
    // Lives in `dir`; the script is `dir`/bin/systemctl.
    explicit FakeSystemctl(std::filesystem::path dir);

    // The answer to one call, `args` as the child gets them joined by blanks ("--user enable vyn-agent").
    void answer(const std::string& args, int status, const std::string& out = "", const std::string& err = "") const;
    // Every call so far, in order, its arguments joined by blanks.
    std::vector<std::string> calls() const;

    std::filesystem::path program() const { return dir_ / "bin/systemctl"; }
    std::filesystem::path bin_dir() const { return dir_ / "bin"; }
    // What the script needs in its environment; PATH puts the script first and names nothing of the caller's.
    std::map<std::string, std::string> env() const;

private:
    std::filesystem::path dir_;
};

}  // namespace vyn::test
