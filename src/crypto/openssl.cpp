// OpenSSL handle helpers: PEM parsing through memory BIOs and the error-queue text.
#include "crypto/openssl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace vyn::crypto {
namespace {

// Turns PEM text into owned OpenSSL certificates and keys, and turns the thread's error queue into
// readable text. Both parsers clear the queue, wrap the text in a memory BIO, read one object, and
// on failure drain the queue into the returned message.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memory_bio(std::string_view text) {
    // The BIO takes its length as an int, so a longer text is refused here instead of being cut by
    // the cast.
    if (text.size() > INT_MAX) return nullptr;
    // The BIO reads the caller's bytes in place without copying, so the text must outlive it.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses to prompt: a key that needs a pass phrase simply fails to parse.
int no_pass_phrase(char*, int, int, void*) {
    return -1;
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
    std::string out;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

Result<X509Ptr, std::string> parse_pem_certificate(std::string_view pem) {
    ERR_clear_error();
    BioPtr bio = memory_bio(pem);
    if (!bio) return Err(openssl_error_text());
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!cert) return Err(openssl_error_text("no PEM certificate found"));
    // Leftover entries would otherwise surface in a later error text of this thread.
    ERR_clear_error();
    return Ok(std::move(cert));
}

Result<EvpPkeyPtr, std::string> parse_pem_private_key(std::string_view pem) {
    ERR_clear_error();
    BioPtr bio = memory_bio(pem);
    if (!bio) return Err(openssl_error_text());
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!key) return Err(openssl_error_text("no PEM private key found"));
    ERR_clear_error();
    return Ok(std::move(key));
}

}  // namespace vyn::crypto
