// Test helpers around ZIP archives: files with their folders, sample text, and Info-ZIP's tools run
// with their output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vyn::test {

// Writes a file, creating its folders.
inline void write_file_in_folders(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
}

struct Output {
    int status;
    std::string text;  // standard output and error
};

// Runs a tool to completion. Info-ZIP prints non-ASCII names as "#U00e9" escapes unless its locale is
// UTF-8.
inline Output run(const std::vector<std::string>& argv) {
    const ScopedEnv utf8("LC_ALL", "C.UTF-8");
    Output out{-1, {}};
    out.status = run_program(argv, &out.text);
    return out;
}

// Entry names as Info-ZIP lists them, in archive order.
inline std::vector<std::string> unzip_names(const std::filesystem::path& zip) {
    const auto out = run({"unzip", "-Z1", zip});
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.text.size()) {
        auto nl = out.text.find('\n', start);
        if (nl == std::string::npos) nl = out.text.size();
        if (nl > start) names.push_back(out.text.substr(start, nl - start));
        start = nl + 1;
    }
    return names;
}

inline std::string text_of(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i) + ",value," + std::to_string(i * 7 % 13) + "\n";
    return s;
}

}  // namespace vyn::test
