#include "core/protocols/known_hosts.hpp"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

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

// An SSH mpint as OpenSSH takes it: not negative, at most 16384 bits (one more leading zero allowed).
// Its size in bits; nothing when it does not read so.
std::optional<std::size_t> take_mpint_bits(std::string_view& data) {
    constexpr std::size_t kMaxBytes = 16384 / 8;
    auto value = take_ssh_string(data);
    if (!value) return std::nullopt;
    std::string_view bytes = *value;
    if (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80)) return std::nullopt;
    if (bytes.size() > kMaxBytes + 1 || (bytes.size() == kMaxBytes + 1 && bytes.front() != '\0')) return std::nullopt;
    while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
    if (bytes.empty()) return 0;
    return (bytes.size() - 1) * 8 + std::bit_width(static_cast<unsigned char>(bytes.front()));
}

// An uncompressed point on the named curve, which is all OpenSSH takes for an ECDSA key.
bool is_curve_point(int nid, std::string_view point) {
    const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    if (!group || point.empty() || point.front() != '\x04') return false;
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    return p && EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                                   point.size(), nullptr) == 1;
}

// Whether the rest of a key blob after its type is a public key of that type as OpenSSH reads one; a
// line whose key does not read so is skipped by OpenSSH, so it neither vouches for a server nor
// contradicts one. Types checked here are the ones libssh2 can be offered; others are taken as written.
bool key_reads_as(std::string_view type, std::string_view rest) {
    if (type == "ssh-ed25519") {
        const auto key = take_ssh_string(rest);
        return key && key->size() == 32 && rest.empty();
    }
    if (type.starts_with("ecdsa-sha2-")) {
        const std::string_view curve_name = type.substr(std::string_view("ecdsa-sha2-").size());
        const int nid = curve_name == "nistp256"   ? NID_X9_62_prime256v1
                        : curve_name == "nistp384" ? NID_secp384r1
                        : curve_name == "nistp521" ? NID_secp521r1
                                                   : NID_undef;
        if (nid == NID_undef) return true;
        const auto curve = take_ssh_string(rest);
        const auto point = take_ssh_string(rest);
        return curve == curve_name && point && rest.empty() && is_curve_point(nid, *point);
    }
    if (type == "ssh-rsa") {
        const auto exponent = take_mpint_bits(rest);
        const auto modulus = take_mpint_bits(rest);
        return exponent && modulus && *modulus >= 1024 && rest.empty();
    }
    if (type == "ssh-dss") {
        for (int i = 0; i < 4; ++i) {
            if (!take_mpint_bits(rest)) return false;
        }
        return rest.empty();
    }
    return true;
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
    if (!blob_type || *blob_type != type || !key_reads_as(type, blob)) return std::nullopt;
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
    // OpenSSH skips a hashed name whose salt is not the size of an HMAC-SHA1 key it makes.
    if (!salt || !hash || salt->size() != 20 || hash->size() != 20) return false;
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
                return {HostKeyVerdict::Revoked, KnownHostPlace{file.path, line.number}, std::nullopt};
            }
        }
    }
    // The entries of this host and port, and on another port then those of the bare host, which OpenSSH
    // consults when the port has no entry of the offered type: there the offered key itself vouches.
    std::vector<std::vector<std::string>> rounds{names_for(host, port)};
    if (port != 22) rounds.push_back({to_lower_ascii(host)});
    std::optional<KnownHostPlace> other_key;
    std::optional<KnownHostPlace> first_rsa;
    bool only_rsa = true;
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        for (const auto& file : files) {
            for (const auto& line : file.lines) {
                if (line.marker != KnownHostMarker::None || !names_any(line.hosts, rounds[round])) continue;
                if (line.key_type == "ssh-rsa") {
                    if (!first_rsa) first_rsa = KnownHostPlace{file.path, line.number};
                } else {
                    only_rsa = false;
                }
                if (line.key_type != key_type) continue;
                if (line.key == key) return {HostKeyVerdict::Known, std::nullopt, std::nullopt};
                if (!other_key) other_key = KnownHostPlace{file.path, line.number};
            }
        }
        if (round == 0 && other_key) return {HostKeyVerdict::Changed, other_key, std::nullopt};
    }
    const bool rsa_only = key_type != "ssh-rsa" && only_rsa;
    return {HostKeyVerdict::Unknown, other_key, rsa_only ? first_rsa : std::nullopt};
}

}  // namespace vyn
