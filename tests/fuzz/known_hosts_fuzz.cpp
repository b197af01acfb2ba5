// A known_hosts file checked for a server's key: the file's text, a NUL, the host name, a NUL, one byte
// whose low bits pick the key type and whose high bit the port (22 or 2222), and the raw host key.
// The check runs as the SSH connection runs it, which never has an empty key (libssh2 gives none). Each
// plain entry without patterns is also checked against its own reading: the server it names, offering its
// key, is known.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "common/base64.hpp"
#include "core/protocols/known_hosts.hpp"
#include "core/protocols/ssh_public_key.hpp"
#include "core/protocols/ssh_wire.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "ssh-dss",     "unknown"};

// The host and port a plain name of an entry stands for, when it is written the way known_host_name
// writes one ("host" for port 22, "[host]:port" otherwise; "[host]:22" names no server, as in OpenSSH).
std::optional<std::pair<std::string, int>> server_named(std::string_view name) {
    const size_t close = name.rfind("]:");
    if (name.starts_with('[') && close != std::string_view::npos) {
        const std::string_view digits = name.substr(close + 2);
        if (digits.empty() || digits.size() > 5 || digits.front() == '0' || digits == "22") return std::nullopt;
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const int port = std::stoi(std::string(digits));
        if (port > 65535) return std::nullopt;
        return std::pair{std::string(name.substr(1, close - 1)), port};
    }
    return std::pair{std::string(name), 22};
}

void check_entries_by_their_own_reading(const std::vector<vyn::KnownHostsFile>& files) {
    using vyn::fuzz::require;
    const auto& lines = files.front().lines;
    for (const auto& line : lines) {
        if (line.marker != vyn::KnownHostMarker::None || line.key.empty() || line.hosts.starts_with("|") ||
            line.hosts.find_first_of("*?!") != std::string::npos) {
            continue;
        }
        const bool revoked = std::any_of(lines.begin(), lines.end(), [&](const auto& other) {
            return other.marker == vyn::KnownHostMarker::Revoked && other.key == line.key;
        });
        for (const auto& name : vyn::fuzz::split(line.hosts, ',')) {
            // No server has an empty name ("a,," names only "a").
            if (name.empty() || name.size() > 1022) continue;
            const auto server = server_named(name);
            if (!server) continue;
            const auto& [host, port] = *server;
            const auto check = vyn::check_host_key(files, host, port, line.key_type, line.key);
            require(check.verdict == (revoked ? vyn::HostKeyVerdict::Revoked : vyn::HostKeyVerdict::Known),
                    "an entry's own server and key are known");
            const auto types = vyn::recorded_key_types(files, host, port);
            const bool asked_for = line.key_type == "ssh-ed25519" || line.key_type == "ssh-rsa" ||
                                   line.key_type.starts_with("ecdsa-sha2-");
            require(!asked_for || std::find(types.begin(), types.end(), line.key_type) != types.end(),
                    "an entry's type is recorded for its own server");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vyn::fuzz::require;
    const std::string_view text = vyn::fuzz::as_text(data, size);
    const size_t file_end = text.find('\0');
    if (file_end == std::string_view::npos) return 0;
    const size_t host_end = text.find('\0', file_end + 1);
    if (host_end == std::string_view::npos || host_end + 2 >= text.size()) return 0;
    const std::string_view host = text.substr(file_end + 1, host_end - file_end - 1);
    const auto pick = static_cast<unsigned char>(text[host_end + 1]);
    const std::string_view key = text.substr(host_end + 2);
    const std::string_view type = kKeyTypes[(pick & 0x7F) % std::size(kKeyTypes)];
    const int port = pick & 0x80 ? 2222 : 22;

    const std::vector<vyn::KnownHostsFile> files{{"known_hosts", vyn::parse_known_hosts(text.substr(0, file_end))}};
    const auto& lines = files.front().lines;
    for (const auto& line : lines) {
        std::string_view blob = line.key;
        require(line.number >= 1 && (blob.empty() || vyn::take_ssh_string(blob) == line.key_type),
                "an entry's key names its type");
    }
    require(vyn::base64_decode(vyn::base64_encode(key)) == key, "base64 round trip");

    const auto check = vyn::check_host_key(files, host, port, type, key);
    const auto offered = vyn::read_ssh_public_key(key);
    const std::string offered_key = offered && !offered->canonical.empty() ? offered->canonical : std::string(key);
    const bool revoked = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return line.marker == vyn::KnownHostMarker::Revoked && line.key == offered_key;
    });
    require((check.verdict == vyn::HostKeyVerdict::Revoked) == revoked, "a revoked key is refused, and only it");
    require(check.verdict != vyn::HostKeyVerdict::Changed || check.place, "a changed key names its entry");
    if (check.place) {
        require(check.place->line >= 1 &&
                    check.place->line <=
                        static_cast<std::size_t>(std::count(text.begin(), text.begin() + file_end, '\n')) + 1,
                "the place is a line of the file");
    }
    for (const auto& recorded : vyn::recorded_key_types(files, host, port)) {
        require(std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.key_type == recorded; }),
                "a recorded type comes from an entry");
    }
    check_entries_by_their_own_reading(files);
    return 0;
}
