#include "core/protocols/known_hosts.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>

#include "common/base64.hpp"
#include "common/file_text.hpp"
#include "common/text.hpp"
#include "core/protocols/ssh_public_key.hpp"

namespace vyn {
namespace {

// The host-key types the agent asks for, in its order of preference, which is OpenSSH's.
constexpr std::string_view kPreferredTypes[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521", "ssh-rsa"};

// OpenSSH takes at most 1022 characters of one pattern; a longer one makes the whole field match nothing.
constexpr std::size_t kMaxPattern = 1022;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Base64 as OpenSSH decodes it: white space anywhere inside is skipped.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string digits;
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits),
                 [](char c) { return std::string_view(" \t\n\v\f\r").find(c) == std::string_view::npos; });
    return base64_decode(digits);
}

// A line as OpenSSH's reader holds it: cut at its first NUL or newline and read as C strings, past whose
// end only NULs follow. A NUL that ends the host field is stepped over as a blank there would be.
class LineText {
public:
    explicit LineText(std::string_view raw) : text_(raw) {
        const std::size_t cut = text_.find_first_of(std::string_view("\0\n", 2));
        if (cut != std::string::npos) text_[cut] = '\0';
    }
    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    std::size_t skip_blanks(std::size_t i) const {
        while (is_blank(at(i))) ++i;
        return i;
    }
    // The C string that starts at `i`.
    std::string_view c_string(std::size_t i) const {
        std::size_t end = i;
        while (at(end) != '\0') ++end;
        return i < text_.size() ? std::string_view(text_).substr(i, end - i) : std::string_view();
    }

private:
    std::string text_;
};

// The markers before the host field, from `at` on. A marker ends at the first space after it, or failing
// that the first tab, anywhere in the rest of the line, as OpenSSH looks for its end; one marker at most.
bool take_marker(const LineText& line, std::size_t& at, KnownHostMarker& marker) {
    while (line.at(at) == '@') {
        if (marker != KnownHostMarker::None) return false;
        const std::string_view rest = line.c_string(at);
        std::size_t end = rest.find(' ');
        if (end == std::string_view::npos) end = rest.find('\t');
        if (end == std::string_view::npos || end < 2 || end > 31) return false;
        const std::string_view word = rest.substr(0, end);
        if (word == "@revoked") {
            marker = KnownHostMarker::Revoked;
        } else if (word == "@cert-authority") {
            marker = KnownHostMarker::CertAuthority;
        } else {
            return false;
        }
        at = line.skip_blanks(at + end);
    }
    return true;
}

// The key after the host field: its type, a blank, then base64 of a key of that type.
bool take_key(std::string_view text, KnownHostLine& line) {
    const std::size_t type_end = text.find_first_of(" \t");
    if (type_end == std::string_view::npos) return false;
    const auto type = ssh_key_type_named(text.substr(0, type_end));
    if (!type) return false;
    text.remove_prefix(type_end);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    if (text.empty()) return false;
    const auto blob = decode_base64(text.substr(0, text.find_first_of(" \t")));
    if (!blob) return false;
    const auto key = read_ssh_public_key(*blob);
    if (!key || key->type.name != type->name) return false;
    line.key_type = type->name;
    line.key = key->canonical;
    return true;
}

std::optional<KnownHostLine> parse_line(std::string_view raw, std::size_t number) {
    const LineText text(raw);
    std::size_t at = text.skip_blanks(0);
    if (text.at(at) == '\0' || text.at(at) == '#') return std::nullopt;
    KnownHostLine line;
    line.number = number;
    if (!take_marker(text, at, line.marker)) return std::nullopt;
    std::size_t end = at;
    while (text.at(end) != '\0' && !is_blank(text.at(end))) ++end;
    line.hosts = text.c_string(at).substr(0, end - at);
    const std::size_t key_at = text.skip_blanks(end + 1);
    if (text.at(key_at) == '\0' || text.at(key_at) == '#') return std::nullopt;
    if (!take_key(text.c_string(key_at), line)) return std::nullopt;
    return line;
}

// `*` matches any run of characters, `?` any one; nothing else is special.
bool wildcard_matches(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool hashed_name_matches(std::string_view field, std::string_view name) {
    constexpr std::string_view kMagic = "|1|";
    if (!field.starts_with(kMagic)) return false;
    const std::string_view rest = field.substr(kMagic.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    // OpenSSH skips a hashed name whose salt is not the size of an HMAC-SHA1 key it makes.
    const auto salt = decode_base64(rest.substr(0, bar));
    if (bar == 0 || bar > 1024 || !salt || salt->size() != 20) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &digest_len)) {
        return false;
    }
    // Compared as text, as OpenSSH compares the name it hashes again.
    const std::string hash(reinterpret_cast<const char*>(digest), digest_len);
    return field == fmt::format("{}{}|{}", kMagic, base64_encode(*salt), base64_encode(hash));
}

// The names the entries for this host and port may be recorded under: OpenSSH looks up the bare host for
// port 22, and "[host]:22" names that port as plainly.
std::vector<std::string> names_for(std::string_view host, int port) {
    const std::string lower = to_lower_ascii(host);
    std::vector<std::string> names{known_host_name(lower, port)};
    if (port == 22) names.push_back(fmt::format("[{}]:22", lower));
    return names;
}

struct Applying {
    const KnownHostsFile* file;
    const KnownHostLine* line;
    KnownHostPlace place() const { return {file->path, line->number}; }
};

// The unmarked lines that apply to one of the names, files in order and lines in order.
std::vector<Applying> lines_applying(const std::vector<KnownHostsFile>& files, const std::vector<std::string>& names) {
    std::vector<Applying> found;
    for (const auto& file : files) {
        for (const auto& line : file.lines) {
            if (line.marker != KnownHostMarker::None) continue;
            if (std::any_of(names.begin(), names.end(),
                            [&](const std::string& name) { return host_field_names(line.hosts, name); })) {
                found.push_back({&file, &line});
            }
        }
    }
    return found;
}

bool holds(const std::vector<Applying>& lines, const std::string& key) {
    return std::any_of(lines.begin(), lines.end(), [&](const Applying& a) { return a.line->key == key; });
}

// For a key that is not RSA: the first of the lines when all of them record RSA keys, which this build's
// SSH library cannot ask the server for (it shows another key).
std::optional<KnownHostPlace> rsa_only(const std::vector<Applying>& lines, std::string_view offered_type) {
    if (offered_type == "ssh-rsa" || lines.empty()) return std::nullopt;
    const bool all_rsa =
        std::all_of(lines.begin(), lines.end(), [](const Applying& a) { return a.line->key_type == "ssh-rsa"; });
    return all_rsa ? std::optional(lines.front().place()) : std::nullopt;
}

}  // namespace

std::vector<KnownHostLine> parse_known_hosts(std::string_view text) {
    std::vector<KnownHostLine> lines;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (auto parsed = parse_line(line, number)) lines.push_back(std::move(*parsed));
    }
    return lines;
}

std::string known_host_name(std::string_view host, int port) {
    if (port == 22) return std::string(host);
    return fmt::format("[{}]:{}", host, port);
}

bool host_field_names(std::string_view field, std::string_view name) {
    const std::string lower = to_lower_ascii(name);
    if (field.starts_with('|')) return hashed_name_matches(field, lower);
    bool positive = false;
    while (!field.empty()) {
        const bool negated = field.front() == '!';
        if (negated) field.remove_prefix(1);
        const std::size_t comma = field.find(',');
        const std::string_view pattern = field.substr(0, comma);
        if (pattern.size() > kMaxPattern) return false;
        field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
        if (wildcard_matches(lower, to_lower_ascii(pattern))) {
            if (negated) return false;
            positive = true;
        }
    }
    return positive;
}

std::vector<KnownHostsFile> read_known_hosts_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<KnownHostsFile> files;
    for (const auto& path : paths) {
        auto text = read_file_bytes_code(path);
        KnownHostsFile file{path, text ? parse_known_hosts(*text) : std::vector<KnownHostLine>{}};
        if (!text && text.error().os_error != ENOENT) {
            file.read_error = text.error().text();
            file.unread_content = text.error().os_error == 0;
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<std::string> recorded_key_types(const std::vector<KnownHostsFile>& files, std::string_view host, int port) {
    const auto lines = lines_applying(files, names_for(host, port));
    std::vector<std::string> types;
    for (std::string_view type : kPreferredTypes) {
        if (std::any_of(lines.begin(), lines.end(), [&](const Applying& a) { return a.line->key_type == type; })) {
            types.emplace_back(type);
        }
    }
    return types;
}

HostKeyCheck check_host_key(const std::vector<KnownHostsFile>& files, std::string_view host, int port,
                            std::string_view key_type, std::string_view key) {
    // A certificate is compared as it was sent: only plain keys have another way of being written.
    const auto offered = read_ssh_public_key(key);
    const bool plain = offered && !offered->canonical.empty();
    const std::string canonical = plain ? offered->canonical : std::string(key);
    const std::string type = offered ? std::string(offered->type.name) : std::string(key_type);
    for (const auto& file : files) {
        for (const auto& line : file.lines) {
            if (line.marker == KnownHostMarker::Revoked && line.key == canonical) {
                return {HostKeyVerdict::Revoked, KnownHostPlace{file.path, line.number}, std::nullopt};
            }
        }
    }
    const auto own = lines_applying(files, names_for(host, port));
    if (!own.empty()) {
        if (holds(own, canonical)) return {HostKeyVerdict::Known, std::nullopt, std::nullopt};
        // Only RSA recorded: OpenSSH would have been shown that key, which this build cannot ask for.
        if (auto rsa = rsa_only(own, type)) return {HostKeyVerdict::Unknown, std::nullopt, rsa};
        const auto same_type =
            std::find_if(own.begin(), own.end(), [&](const Applying& a) { return a.line->key_type == type; });
        return {HostKeyVerdict::Changed, (same_type == own.end() ? own.front() : *same_type).place(), std::nullopt};
    }
    if (port == 22) return {};
    // No line for this port: as OpenSSH, the bare host's lines are asked whether they hold this very key.
    const auto bare = lines_applying(files, {to_lower_ascii(host)});
    if (holds(bare, canonical)) return {HostKeyVerdict::Known, std::nullopt, std::nullopt};
    const auto other_key =
        std::find_if(bare.begin(), bare.end(), [&](const Applying& a) { return a.line->key_type == type; });
    return {HostKeyVerdict::Unknown, other_key == bare.end() ? std::nullopt : std::optional(other_key->place()),
            rsa_only(bare, type)};
}

}  // namespace vyn
