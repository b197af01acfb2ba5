/*
 * Makes key pairs with ssh-keygen, picks public-key lines out of text and creates folders that
 * belong to the test account. Failures of these steps are told through the return value: false, an
 * empty string or an empty path.
 */
#include "support/ssh_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "support/child_process.hpp"

namespace vyn::test {

bool make_key(const std::filesystem::path& file, const std::string& passphrase, std::string* out,
              const std::string& type, const std::string& format) {
    const bool sized_ecdsa = type == "ecdsa384" || type == "ecdsa521";
    std::vector<std::string> argv{"ssh-keygen", "-q",         "-t", sized_ecdsa ? "ecdsa" : type,
                                  "-N",         passphrase,   "-C", "vyn-test",
                                  "-f",         file.string()};
    // The curve goes in as a bit count: "ecdsa384" becomes -t ecdsa -b 384, the digits after the
    // five letters.
    if (sized_ecdsa) argv.insert(argv.end(), {"-b", type.substr(5)});
    if (!format.empty()) argv.insert(argv.end(), {"-m", format});
    return run_program(argv, out) == 0;
}

std::string public_key_line(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ssh-", 0) != 0 && line.rfind("ecdsa-", 0) != 0) continue;
        // "ssh-ed25519 AAAA... comment" -> "ssh-ed25519 AAAA..."
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        // With fewer than two spaces there is no comment to cut, and the line stays whole.
        if (second != std::string::npos) line.resize(second);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    return {};
}

std::filesystem::path make_home_folder(const TestUser& user, const std::string& name) {
    const passwd* pw = getpwnam(user.name.c_str());
    if (!pw || !pw->pw_dir) return {};
    const std::filesystem::path folder = std::filesystem::path(pw->pw_dir) / name;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder belongs to the creating user until chown() hands it over. With a nested name,
    // only the last folder changes owner.
    if (ec || ::chown(folder.c_str(), user.uid, user.gid) != 0) return {};
    return folder;
}

}  // namespace vyn::test
