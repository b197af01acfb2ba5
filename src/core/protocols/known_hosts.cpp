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

// The host-key algorithms the agent asks for, in its order of preference, which is OpenSSH's. An RSA key
// signs with any of the last three; libssh2 1.10 knows only the last.
constexpr std::string_view kHostKeyAlgorithms[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
    "ssh-rsa"};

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

// `*` matches any run of characters, `?` any one; nothing else is special. A `*` in the pattern is tried
// before it is taken for the text's own `*`, so the text's characters never decide what the pattern means.
bool wildcard_matches(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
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

// The key type an algorithm asks for.
std::string_view type_asked_by(std::string_view algorithm) {
    return ssh_key_type_named(algorithm)->name;
}

// Whether a host field names `name` itself rather than through a pattern: as its hashed name, or as one
// of its patterns written out (case aside) in a field that applies to it.
bool names_itself(std::string_view field, std::string_view name) {
    const std::string lower = to_lower_ascii(name);
    if (field.starts_with('|')) return hashed_name_matches(field, lower);
    if (!host_field_names(field, lower)) return false;
    for (std::string_view rest = field; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view pattern = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (to_lower_ascii(pattern) == lower) return true;
    }
    return false;
}

struct Applying {
    const KnownHostsFile* file;
    const KnownHostLine* line;
    KnownHostPlace place() const { return {file->path, line->number}; }
};

// The unmarked lines whose host field passes `applies`, files in order and lines in order.
template <typename Applies>
std::vector<Applying> lines_where(const std::vector<KnownHostsFile>& files, Applies applies) {
    std::vector<Applying> found;
    for (const auto& file : files) {
        for (const auto& line : file.lines) {
            if (line.marker == KnownHostMarker::None && applies(line.hosts)) found.push_back({&file, &line});
        }
    }
    return found;
}

// The unmarked lines that apply to the name looked up for this host and port.
std::vector<Applying> lines_applying(const std::vector<KnownHostsFile>& files, std::string_view host, int port) {
    const std::string name = known_host_name(to_lower_ascii(host), port);
    return lines_where(files, [&](std::string_view field) { return host_field_names(field, name); });
}

bool holds(const std::vector<Applying>& lines, const std::string& key) {
    return std::any_of(lines.begin(), lines.end(), [&](const Applying& a) { return a.line->key == key; });
}

const Applying* first_of_type(const std::vector<Applying>& lines, std::string_view type) {
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const Applying& a) { return a.line->key_type == type; });
    return found == lines.end() ? nullptr : &*found;
}

// When no line records the offered type: the first line recording an RSA key. OpenSSH would have asked the
// server for that key, with SHA-2, which this build's SSH library cannot (the server shows another key).
std::optional<KnownHostPlace> rsa_entry(const std::vector<Applying>& lines, std::string_view offered_type) {
    if (first_of_type(lines, offered_type)) return std::nullopt;
    const Applying* rsa = first_of_type(lines, "ssh-rsa");
    return rsa ? std::optional(rsa->place()) : std::nullopt;
}

HostKeyCheck verdict_at(HostKeyVerdict verdict, std::optional<KnownHostPlace> place = std::nullopt) {
    HostKeyCheck check;
    check.verdict = verdict;
    check.place = std::move(place);
    return check;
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
    const auto lines = lines_applying(files, host, port);
    std::vector<std::string> types;
    for (std::string_view algorithm : kHostKeyAlgorithms) {
        const std::string_view type = type_asked_by(algorithm);
        if (first_of_type(lines, type) && std::find(types.begin(), types.end(), type) == types.end()) {
            types.emplace_back(type);
        }
    }
    return types;
}

std::vector<std::string_view> host_key_algorithms(const std::vector<std::string>& recorded_types) {
    const auto recorded = [&](std::string_view algorithm) {
        return std::find(recorded_types.begin(), recorded_types.end(), type_asked_by(algorithm)) !=
               recorded_types.end();
    };
    std::vector<std::string_view> order;
    if (!recorded(kHostKeyAlgorithms[0])) {
        std::copy_if(std::begin(kHostKeyAlgorithms), std::end(kHostKeyAlgorithms), std::back_inserter(order), recorded);
    }
    for (std::string_view algorithm : kHostKeyAlgorithms) {
        if (std::find(order.begin(), order.end(), algorithm) == order.end()) order.push_back(algorithm);
    }
    return order;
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
                return verdict_at(HostKeyVerdict::Revoked, KnownHostPlace{file.path, line.number});
            }
        }
    }
    const auto own = lines_applying(files, host, port);
    if (!own.empty()) {
        if (holds(own, canonical)) return verdict_at(HostKeyVerdict::Known);
        if (const Applying* same_type = first_of_type(own, type))
            return verdict_at(HostKeyVerdict::Changed, same_type->place());
        if (auto rsa = rsa_entry(own, type)) {
            HostKeyCheck check;
            check.rsa_entry = rsa;
            return check;
        }
        return verdict_at(HostKeyVerdict::Changed, own.front().place());
    }
    if (port == 22) {
        // OpenSSH does not read "[host]:22" for port 22: a line written for that name is pointed out.
        const std::string port_name = fmt::format("[{}]:22", host);
        const auto written = lines_where(files, [&](std::string_view field) { return names_itself(field, port_name); });
        const auto with_key =
            std::find_if(written.begin(), written.end(), [&](const Applying& a) { return a.line->key == canonical; });
        HostKeyCheck check;
        if (with_key != written.end()) check.port_22_entry = with_key->place();
        return check;
    }
    // No line for this port: as OpenSSH, the bare host's lines are asked whether they hold this very key.
    const auto bare = lines_applying(files, host, 22);
    if (holds(bare, canonical)) return verdict_at(HostKeyVerdict::Known);
    const Applying* other_key = first_of_type(bare, type);
    HostKeyCheck check =
        verdict_at(HostKeyVerdict::Unknown, other_key ? std::optional(other_key->place()) : std::nullopt);
    check.rsa_entry = rsa_entry(bare, type);
    return check;
}

}  // namespace vyn
