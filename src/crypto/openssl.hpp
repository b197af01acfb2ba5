// Owning handles for the OpenSSL objects the agent uses, PEM parsing and OpenSSL's error text.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn::crypto {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Drains this thread's OpenSSL error queue into one text ("error:..." entries joined by "; ").
// `fallback` is used when the queue is empty.
std::string openssl_error_text(std::string_view fallback = "unknown OpenSSL error");

// The first certificate of a PEM text.
Result<X509Ptr, std::string> parse_pem_certificate(std::string_view pem);

// A PEM private key. An encrypted key fails instead of asking for a pass phrase on the terminal.
Result<EvpPkeyPtr, std::string> parse_pem_private_key(std::string_view pem);

}  // namespace vyn::crypto
