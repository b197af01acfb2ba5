// Pin files, fingerprints and the pin-checking TLS verify callback.
#include "crypto/pinning.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "common/file_text.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "crypto/openssl.hpp"

namespace vyn::crypto {
namespace {

// Loads the certificate pins of a host from a JSON file and enforces them during the TLS
// handshake. Loading goes from host to path to text to parsed config, and each stage adds its own
// lead-in to an error. For enforcement, install_pinning stores a verifier pointer in the SSL_CTX,
// and the callback fetches it again through the same ex-data index, hashes the current certificate
// and compares the result with the pins. Any failure on that way rejects the certificate.
constexpr const char* kPinningTarget = "vyn_agent::crypto::pinning";
constexpr const char* kClientTarget = "vyn_agent::dashboard::client";
constexpr const char* kPrimary = "primary_fingerprint";
constexpr const char* kBackups = "backup_fingerprints";

using json = nlohmann::json;

// Names the value found in a wrong-type message, with its content for scalars: 5 gives "integer
// `5`", while arrays and objects give just "sequence" and "map".
std::string kind_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<long long>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<unsigned long long>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string {}", debug_quote(v.get_ref<const std::string&>()));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::string, std::string> read_string(const json& v) {
    if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string", kind_text(v)));
    return Ok(v.get<std::string>());
}

// One element that is not a string fails the whole list, so a config is not built from part of its
// backup pins.
Result<std::vector<std::string>, std::string> read_string_list(const json& v) {
    if (!v.is_array()) return Err(fmt::format("invalid type: {}, expected a sequence", kind_text(v)));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto s = read_string(item);
        if (!s) return Err(s.error());
        out.push_back(std::move(*s));
    }
    return Ok(std::move(out));
}

int verifier_index() {
    // The static reserves one slot on first use and keeps it for the process. Storing and fetching
    // must use the same index, or the callback would not find its verifier.
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

Result<std::filesystem::path, std::string> pinning_config_path(const std::string& host, const ConfigRoot& root) {
    // An empty std::function counts as having no config folder; calling it would throw.
    auto base = root ? root() : std::nullopt;
    if (!base) return Err(std::string("Failed to get config directory"));
    // The host names a file inside the pinning folder and nothing else.
    if (host.empty() || host.find('/') != std::string::npos || host.find('\0') != std::string::npos) {
        return Err(fmt::format("Invalid host for pinning config: {}", debug_quote(host)));
    }
    std::filesystem::path dir = *base / "vyn-agent" / "pinning";
    // This runs after the host check, so a refused host creates no folder. Loading a config also
    // passes through here, and therefore fails when the folder cannot be created.
    auto made = create_private_dirs(dir);
    if (!made) return Err(fmt::format("Failed to create pinning config directory: {}", made.error()));
    return Ok(dir / (host + ".json"));
}

Result<std::filesystem::path, std::string> pinning_config_path(const std::string& host) {
    return pinning_config_path(host, user_config_dir);
}

Result<ServerPinningConfig, PinLoadError> load_pinning_config(const std::string& host, const ConfigRoot& root) {
    auto path = pinning_config_path(host, root);
    if (!path) return Err(PinLoadError{false, path.error()});
    struct stat st {};
    // lstat looks at the entry itself, so a dangling symlink counts as present: it then fails in
    // the read with `missing` false, and is not mistaken for a host without pins.
    if (::lstat(path->c_str(), &st) != 0) {
        // errno is saved at once because later calls may overwrite it.
        int err = errno;
        // ENOENT is the one case that sets `missing`. Other errors, such as a denied permission,
        // stay plain failures, so a caller can tell "no pins" from "pins unreadable".
        if (err == ENOENT) return Err(PinLoadError{true, fmt::format("No pinning config found for host: {}", host)});
        return Err(PinLoadError{false, fmt::format("Failed to read pinning config: {}", os_error_text(err))});
    }
    auto text = read_utf8_file(*path);
    if (!text) return Err(PinLoadError{false, fmt::format("Failed to read pinning config: {}", text.error())});
    auto config = parse_pinning_config(*text);
    if (!config) return Err(PinLoadError{false, fmt::format("Failed to parse pinning config: {}", config.error())});
    log::info(kPinningTarget, "Loaded pinning config for host: {}", host);
    return Ok(std::move(*config));
}

Result<ServerPinningConfig, PinLoadError> load_pinning_config(const std::string& host) {
    return load_pinning_config(host, user_config_dir);
}

// Works in two stages: the watch passed to the parser catches repeated keys while the text is
// read, then the finished value is checked for shape and types.
Result<ServerPinningConfig, std::string> parse_pinning_config(const std::string& text) {
    bool top_is_object = false;
    std::set<std::string> seen;
    // Repeats have to be caught during parsing, because the finished object holds one value per
    // key and no longer shows them. Depth 1 limits the check to keys of the outermost object; a
    // repeated unknown key is let through.
    auto read = parse_json(text, [&](int depth, json::parse_event_t event, const json& parsed) {
        std::optional<std::string> stop;
        if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
        if (top_is_object && depth == 1 && event == json::parse_event_t::key) {
            const auto& key = parsed.get_ref<const std::string&>();
            // insert reports false in `second` when the key was already in the set, so the second
            // "primary_fingerprint" stops the parse.
            if ((key == kPrimary || key == kBackups) && !seen.insert(key).second) {
                stop = fmt::format("duplicate field `{}`", key);
            }
        }
        return stop;
    });
    if (!read) {
        // The reader's messages end with the position of the fault; a watch's own text has none.
        const auto& e = read.error();
        if (e.kind == JsonParseError::Kind::Stopped) return Err(e.reason);
        const std::string reason = e.kind == JsonParseError::Kind::Trailing ? "trailing characters" : e.reason;
        return Err(fmt::format("{} at line {} column {}", reason, e.line, e.column));
    }
    const json& value = *read;

    ServerPinningConfig config;
    // Keys other than the two known ones are ignored. The backup key may be absent, but if present
    // it must hold an array: null is an error, not an empty list.
    if (value.is_object()) {
        auto primary = value.find(kPrimary);
        if (primary == value.end()) return Err(fmt::format("missing field `{}`", kPrimary));
        auto p = read_string(*primary);
        if (!p) return Err(p.error());
        config.primary_fingerprint = std::move(*p);
        auto backups = value.find(kBackups);
        if (backups != value.end()) {
            auto b = read_string_list(*backups);
            if (!b) return Err(b.error());
            config.backup_fingerprints = std::move(*b);
        }
        return Ok(std::move(config));
    }
    // The array form goes by position: ["AA"] sets the primary pin and leaves the backups empty,
    // ["AA", ["BB"]] sets both, and three elements fail with "invalid length 3".
    if (value.is_array()) {
        if (value.empty() || value.size() > 2) {
            return Err(
                fmt::format("invalid length {}, expected struct ServerPinningConfig with 2 elements", value.size()));
        }
        auto p = read_string(value[0]);
        if (!p) return Err(p.error());
        config.primary_fingerprint = std::move(*p);
        if (value.size() == 2) {
            auto b = read_string_list(value[1]);
            if (!b) return Err(b.error());
            config.backup_fingerprints = std::move(*b);
        }
        return Ok(std::move(config));
    }
    return Err(fmt::format("invalid type: {}, expected struct ServerPinningConfig", kind_text(value)));
}

Result<std::string, std::string> certificate_fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Old entries are dropped so that the error text below belongs to this digest. A null
    // certificate queues nothing and yields the fallback text.
    ERR_clear_error();
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) {
        return Err(fmt::format("Failed to calculate certificate fingerprint: {}", openssl_error_text()));
    }
    std::string out;
    // Two hex digits and a separator per byte: the 32 bytes of SHA-256 reserve 96 characters, of
    // which 95 are used because the first pair has no colon before it.
    out.reserve(len * 3);
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) out += ':';
        out += fmt::format("{:02X}", md[i]);
    }
    return Ok(std::move(out));
}

Result<bool, std::string> verify_certificate_pin(X509* cert, const ServerPinningConfig& config) {
    auto fingerprint = certificate_fingerprint(cert);
    if (!fingerprint) return Err(fingerprint.error());
    // The comparison is on plain text, so a pin must be written just as certificate_fingerprint
    // formats it; lower-case hex or missing colons match nothing.
    if (*fingerprint == config.primary_fingerprint) return Ok(true);
    for (const auto& backup : config.backup_fingerprints) {
        if (*fingerprint == backup) return Ok(true);
    }
    return Ok(false);
}

int pinning_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
    // Pins come on top of OpenSSL's own chain checks: a certificate those checks rejected stays
    // rejected, even if it is pinned.
    if (!preverify_ok) return 0;
    // OpenSSL hands the callback just the store context, so the way to the pins runs from there to
    // the SSL, to its SSL_CTX, to the ex-data slot.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    auto* verifier = ctx ? static_cast<const PinningVerifier*>(SSL_CTX_get_ex_data(ctx, verifier_index())) : nullptr;
    // Without its pins the callback cannot vouch for anything.
    if (!verifier) return 0;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) {
        log::warn(kClientTarget, "Certificate pinning: no certificate in context");
        return 0;
    }
    auto pinned = verify_certificate_pin(cert, verifier->config);
    // An error while hashing is kept apart from a mismatch for the log, but both refuse the
    // certificate.
    if (!pinned) {
        log::warn(kClientTarget, "Certificate pinning verification error for {}: {}", verifier->host, pinned.error());
        return 0;
    }
    if (!*pinned) {
        log::warn(kClientTarget, "Certificate pinning verification failed for {}: fingerprint mismatch",
                  verifier->host);
        return 0;
    }
    log::info(kClientTarget, "Certificate pinning verification passed for {}", verifier->host);
    // Accepts this one certificate; OpenSSL calls again for the others in the chain, and a single
    // 0 ends verification.
    return 1;
}

void install_pinning(SSL_CTX* ctx, const PinningVerifier* verifier) {
    // Ex-data takes a plain void pointer, hence the const_cast; the callback reads it back as
    // const. The context does not take ownership.
    SSL_CTX_set_ex_data(ctx, verifier_index(), const_cast<PinningVerifier*>(verifier));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, pinning_verify_callback);
}

}  // namespace vyn::crypto
