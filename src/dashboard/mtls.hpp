// The client-certificate road of the dashboard client: checks the certificate bundle, key and
// pins once when the client is built, and yields the hook that prepares every TLS connection
// (client certificate, extra trust anchors, pin-checking verify callback).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/http.hpp"
#include "common/result.hpp"
#include "crypto/pinning.hpp"

namespace vyn::dashboard {

using http::SslCtxSetup;

// "host" or "host:port" of an http(s) URL, as it names the host's pin file; nullopt when the
// URL does not parse as http or https.
std::optional<std::string> pin_host_from_url(const std::string& url);

Result<SslCtxSetup, std::string> build_client_certificate_tls(const std::string& base_url, bool enable_pinning,
                                                              const crypto::ConfigRoot& root);

}  // namespace vyn::dashboard
