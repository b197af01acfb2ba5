// Test helpers around ZIP archives: files with their folders, sample text, and Info-ZIP's tools run
// through the shell with their output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vyn::test {

// Writes a file, creating its folders.
inline void write_file_in_folders(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
}

struct Output {
    int status;
    std::string text;
};

// Info-ZIP prints non-ASCII names as "#U00e9" escapes unless its locale is UTF-8.
inline Output run(const std::string& cmd) {
    Output out{-1, {}};
    FILE* p = ::popen(("LC_ALL=C.UTF-8 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    out.status = ::pclose(p);
    return out;
}

inline std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Entry names as Info-ZIP lists them, in archive order.
inline std::vector<std::string> unzip_names(const std::filesystem::path& zip) {
    const auto out = run("unzip -Z1 " + q(zip));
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
