// Client-certificate TLS for the dashboard connection over OpenSSL contexts made by libcurl.
#include "dashboard/mtls.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>

#include <memory>
#include <vector>

#include "common/curl_handles.hpp"
#include "common/curl_loader.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "crypto/openssl.hpp"
#include "dashboard/certificates.hpp"

namespace vyn::dashboard {
namespace {

constexpr const char* kTarget = "vyn_agent::dashboard::client";
constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Everything a connection needs, parsed once and shared read-only by all connections.
struct TlsState {
    // The smart pointers keep the parsed objects alive for the hook's lifetime; OpenSSL takes its
    // own reference whenever one is put into a context.
    crypto::X509Ptr cert;
    crypto::EvpPkeyPtr key;
    std::vector<crypto::X509Ptr> ca;
    // Empty when pinning is disabled or the host has no pin file; prepare_connection then installs
    // no pin check.
    std::optional<crypto::PinningVerifier> pinning;
};

// Builds its text from OpenSSL's error state, so call it straight after the failing call. The
// callers clear the error queue before their first step, as entries left by earlier work on the
// same thread could otherwise show up in the message.
std::string failed(std::string_view lead_in) {
    return fmt::format("{}: {}", lead_in, crypto::openssl_error_text());
}

// Steps shared by the check at build time and every connection: context settings, certificate, key.
// The trust locations are loaded only where a handshake will need them.
std::optional<std::string> apply_identity(SSL_CTX* ctx, X509* cert, EVP_PKEY* key, bool load_trust_locations) {
    ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // With load_trust_locations false the short circuit skips the default verify paths entirely,
    // while the cipher list is still applied and checked.
    if ((load_trust_locations && SSL_CTX_set_default_verify_paths(ctx) != 1) ||
        SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        return failed("Failed to create SSL connector");
    }
    // The certificate goes in before the key so that the key can be compared with it; the final
    // check needs both in the context and catches a pair that does not match.
    if (SSL_CTX_use_certificate(ctx, cert) != 1) return failed("Failed to set client certificate");
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) return failed("Failed to set private key");
    if (SSL_CTX_check_private_key(ctx) != 1) return failed("Private key check failed");
    return std::nullopt;
}

std::optional<std::string> add_trust_anchor(SSL_CTX* ctx, X509* ca) {
    ERR_clear_error();
    // The store takes its own reference to the certificate, so the caller keeps ownership and can
    // add the same object to the context of each later connection.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) != 1) {
        return failed("Failed to add CA certificate to store");
    }
    return std::nullopt;
}

// Runs once per context handed to the hook. Pinning has to come last: apply_identity calls
// SSL_CTX_set_verify with a null callback, which would wipe a verify callback installed earlier.
std::optional<std::string> prepare_connection(SSL_CTX* ctx, const TlsState& state) {
    if (auto e = apply_identity(ctx, state.cert.get(), state.key.get(), true)) return e;
    for (const auto& ca : state.ca) {
        if (auto e = add_trust_anchor(ctx, ca.get())) return e;
    }
    if (state.pinning) crypto::install_pinning(ctx, &*state.pinning);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pin_host_from_url(const std::string& url) {
    http::global_init();
    // A null handle and a URL that does not parse both end in nullopt. With flags 0 libcurl
    // neither guesses nor defaults a scheme, so a bare host name is refused.
    curl::UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        // libcurl allocates the returned string, so it is copied and then released with curl_free.
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string out = value;
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    if (!scheme || (to_lower_ascii(*scheme) != "http" && to_lower_ascii(*scheme) != "https")) return std::nullopt;
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    // Only a port written in the URL is returned, because flags 0 asks for no default. Host
    // localhost with port 3000 gives "localhost:3000"; without a port it gives "localhost", which
    // names a different pin file.
    auto port = part(CURLUPART_PORT);
    return port ? *host + ":" + *port : *host;
}

Result<SslCtxSetup, std::string> build_client_certificate_tls(const std::string& base_url, bool enable_pinning,
                                                              const crypto::ConfigRoot& root) {
    // A failure here is held back, because the host matters only when pinning is enabled.
    auto pin_host = pin_host_from_url(base_url);
    auto identity = load_client_identity(root);
    if (!identity) return Err(fmt::format("mTLS requested but failed to load certificate: {}", identity.error()));
    log::info(kTarget, "Creating HTTP client with mTLS support");

    auto state = std::make_shared<TlsState>();
    auto cert = crypto::parse_pem_certificate(identity->cert_pem);
    if (!cert) return Err(fmt::format("Failed to parse client certificate: {}", cert.error()));
    state->cert = std::move(*cert);
    auto key = crypto::parse_pem_private_key(identity->key_pem);
    if (!key) return Err(fmt::format("Failed to parse private key: {}", key.error()));
    state->key = std::move(*key);

    // A context of our own proves the settings before any connection is made.
    ERR_clear_error();
    // The probe is freed on return; only the parsed objects in state live on. It makes a bad key
    // or certificate fail the client's construction instead of its first request.
    crypto::SslCtxPtr probe(SSL_CTX_new(TLS_client_method()));
    if (!probe) return Err(failed("Failed to create SSL connector"));
    if (auto e = apply_identity(probe.get(), state->cert.get(), state->key.get(), false)) return Err(*e);
    for (const auto& pem : identity->ca_chain) {
        auto ca = crypto::parse_pem_certificate(pem);
        if (!ca) return Err(fmt::format("Failed to parse CA certificate: {}", ca.error()));
        // Each CA certificate is tried in the probe before it is moved into state, so every entry
        // that prepare_connection adds later was accepted once already.
        if (auto e = add_trust_anchor(probe.get(), ca->get())) return Err(*e);
        state->ca.push_back(std::move(*ca));
    }

    if (enable_pinning) {
        // Without a properly parsed host there is no pin file to trust or to rule out.
        if (!pin_host) {
            // pin_host is also empty when libcurl could not be loaded, so that cause is reported
            // first and the URL is not blamed for it.
            if (auto missing = curl::load_error()) {
                return Err(fmt::format("Failed to load pinning config: {}", *missing));
            }
            return Err(fmt::format("Failed to load pinning config: dashboard URL {} has no http(s) host",
                                   debug_quote(base_url)));
        }
        auto pins = crypto::load_pinning_config(*pin_host, root);
        if (pins) {
            state->pinning = crypto::PinningVerifier{*pin_host, std::move(*pins)};
            log::info(kTarget, "Certificate pinning enabled for mTLS connection to {}", *pin_host);
        } else if (pins.error().missing) {
            log::info(kTarget, "No pinning config found for {}, skipping certificate pinning", *pin_host);
        } else {
            // A pin file that exists but cannot be used must not silently switch pinning off.
            return Err(pins.error().message);
        }
    }

    // The hook captures a shared pointer by value, so the state lives as long as any copy of the
    // hook, and const keeps connections from changing it. The hook returns nullopt on success,
    // else the failure text.
    std::shared_ptr<const TlsState> shared = std::move(state);
    return Ok(SslCtxSetup([shared](SSL_CTX* ctx) { return prepare_connection(ctx, *shared); }));
}

}  // namespace vyn::dashboard
