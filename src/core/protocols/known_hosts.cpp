#include "core/protocols/known_hosts.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "common/base64.hpp"
#include "common/file_text.hpp"
#include "common/text.hpp"
#include "core/protocols/ssh_wire.hpp"

namespace vyn {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The next blank-separated field of `rest`, taken off its front.
std::string_view take_field(std::string_view& rest) {
    std::size_t start = 0;
    while (start < rest.size() && is_blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    const std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

std::optional<KnownHostLine> parse_line(std::string_view text, std::size_t number) {
    std::string_view rest = text;
    std::string_view field = take_field(rest);
    if (field.empty() || field.front() == '#') return std::nullopt;
    KnownHostLine line;
    line.number = number;
    if (field.front() == '@') {
        if (field == "@revoked") {
            line.marker = KnownHostMarker::Revoked;
        } else if (field == "@cert-authority") {
            line.marker = KnownHostMarker::CertAuthority;
        } else {
            return std::nullopt;
        }
        field = take_field(rest);
    }
    const std::string_view hosts = field;
    const std::string_view type = take_field(rest);
    auto key = base64_decode(take_field(rest));
    if (hosts.empty() || type.empty() || !key) return std::nullopt;
    std::string_view blob = *key;
    const auto blob_type = take_ssh_string(blob);
    if (!blob_type || *blob_type != type) return std::nullopt;
    line.hosts = hosts;
    line.key_type = type;
    line.key = std::move(*key);
    return line;
}

bool hashed_name_matches(std::string_view field, std::string_view name) {
    constexpr std::string_view kMagic = "|1|";
    field.remove_prefix(kMagic.size());
    const std::size_t bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    const auto salt = base64_decode(field.substr(0, bar));
    const auto hash = base64_decode(field.substr(bar + 1));
    if (!salt || !hash || hash->size() != 20) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &digest_len)) {
        return false;
    }
    return digest_len == hash->size() && std::memcmp(hash->data(), digest, digest_len) == 0;
}

// The names an entry for this host and port may be recorded under: OpenSSH writes the bare host for
// port 22, and "[host]:22" names that port as plainly.
std::vector<std::string> names_for(std::string_view host, int port) {
    const std::string lower = to_lower_ascii(host);
    std::vector<std::string> names{known_host_name(lower, port)};
    if (port == 22) names.push_back(fmt::format("[{}]:22", lower));
    return names;
}

bool names_any(std::string_view field, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return host_field_names(field, name); });
}

}  // namespace

std::vector<KnownHostLine> parse_known_hosts(std::string_view text) {
    std::vector<KnownHostLine> lines;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto parsed = parse_line(line, number)) lines.push_back(std::move(*parsed));
    }
    return lines;
}

std::string known_host_name(std::string_view host, int port) {
    if (port == 22) return std::string(host);
    return fmt::format("[{}]:{}", host, port);
}

bool host_field_names(std::string_view field, std::string_view name) {
    if (field.starts_with("|1|")) return hashed_name_matches(field, to_lower_ascii(name));
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        if (to_lower_ascii(field.substr(0, comma)) == to_lower_ascii(name)) return true;
        if (comma == std::string_view::npos) break;
        field.remove_prefix(comma + 1);
    }
    return false;
}

std::vector<KnownHostsFile> read_known_hosts_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<KnownHostsFile> files;
    for (const auto& path : paths) {
        auto text = read_file_bytes(path);
        files.push_back({path, text ? parse_known_hosts(*text) : std::vector<KnownHostLine>{}});
    }
    return files;
}

std::vector<std::string> recorded_key_types(const std::vector<KnownHostsFile>& files, std::string_view host, int port) {
    const auto names = names_for(host, port);
    std::vector<std::string> types;
    for (const auto& file : files) {
        for (const auto& line : file.lines) {
            if (line.marker != KnownHostMarker::None || !names_any(line.hosts, names)) continue;
            if (std::find(types.begin(), types.end(), line.key_type) == types.end()) types.push_back(line.key_type);
        }
    }
    return types;
}

HostKeyCheck check_host_key(const std::vector<KnownHostsFile>& files, std::string_view host, int port,
                            std::string_view key_type, std::string_view key) {
    for (const auto& file : files) {
        for (const auto& line : file.lines) {
            if (line.marker == KnownHostMarker::Revoked && line.key == key) {
                return {HostKeyVerdict::Revoked, KnownHostPlace{file.path, line.number}};
            }
        }
    }
    const auto names = names_for(host, port);
    const std::vector<std::string> bare{to_lower_ascii(host)};
    std::optional<KnownHostPlace> changed;
    std::optional<KnownHostPlace> other_port;
    for (const auto& file : files) {
        for (const auto& line : file.lines) {
            if (line.marker != KnownHostMarker::None || line.key_type != key_type) continue;
            if (names_any(line.hosts, names)) {
                if (line.key == key) return {HostKeyVerdict::Known, std::nullopt};
                if (!changed) changed = KnownHostPlace{file.path, line.number};
            } else if (port != 22 && !other_port && line.key != key && names_any(line.hosts, bare)) {
                other_port = KnownHostPlace{file.path, line.number};
            }
        }
    }
    if (changed) return {HostKeyVerdict::Changed, changed};
    return {HostKeyVerdict::Unknown, other_port};
}

}  // namespace vyn
