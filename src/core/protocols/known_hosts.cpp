#include "core/protocols/known_hosts.hpp"

#include <fstream>
#include <memory>

namespace vyn {

int knownhost_key_bits(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

HostKeyMatch check_known_hosts_file(LIBSSH2_SESSION* session, const std::filesystem::path& file,
                                    const std::string& host, int port, std::string_view key, int key_bits) {
    std::ifstream in(file);
    if (!in) return HostKeyMatch::NotFound;
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, decltype(&libssh2_knownhost_free)> hosts(libssh2_knownhost_init(session),
                                                                                 libssh2_knownhost_free);
    if (!hosts) return HostKeyMatch::NotFound;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        (void)libssh2_knownhost_readline(hosts.get(), line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    const int rc =
        libssh2_knownhost_checkp(hosts.get(), host.c_str(), port, key.data(), key.size(),
                                 LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits, nullptr);
    if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) return HostKeyMatch::Match;
    if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) return HostKeyMatch::Mismatch;
    return HostKeyMatch::NotFound;
}

}  // namespace vyn
