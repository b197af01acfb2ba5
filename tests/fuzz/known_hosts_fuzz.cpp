// A known_hosts file checked for a server's key: the file's text, a NUL, the host name, a NUL, one byte
// whose low bits pick the key type and whose high bit the port (22 or 2222), and the raw host key.
// The check runs as the SSH connection runs it, which never has an empty key (libssh2 gives none).
#include <libssh2.h>

#include "core/protocols/known_hosts.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

namespace {

LIBSSH2_SESSION* session() {
    static LIBSSH2_SESSION* const s = [] {
        libssh2_init(0);
        return libssh2_session_init();
    }();
    return s;
}

constexpr int kKeyTypes[] = {LIBSSH2_HOSTKEY_TYPE_ED25519,   LIBSSH2_HOSTKEY_TYPE_RSA,       LIBSSH2_HOSTKEY_TYPE_ECDSA_256,
                             LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_HOSTKEY_TYPE_ECDSA_521, LIBSSH2_HOSTKEY_TYPE_DSS,
                             LIBSSH2_HOSTKEY_TYPE_UNKNOWN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vyn::test::TempDir root;
    const std::string_view text = vyn::fuzz::as_text(data, size);
    const size_t file_end = text.find('\0');
    if (file_end == std::string_view::npos) return 0;
    const size_t host_end = text.find('\0', file_end + 1);
    if (host_end == std::string_view::npos || host_end + 2 >= text.size()) return 0;
    const std::string host(text.substr(file_end + 1, host_end - file_end - 1));
    const auto pick = static_cast<unsigned char>(text[host_end + 1]);
    const std::string_view key = text.substr(host_end + 2);
    const int type = kKeyTypes[(pick & 0x7F) % std::size(kKeyTypes)];
    const int port = pick & 0x80 ? 2222 : 22;

    const auto file = root / "known_hosts";
    vyn::test::write_file(file, std::string(text.substr(0, file_end)));
    (void)vyn::check_known_hosts_file(session(), file, host, port, key, vyn::knownhost_key_bits(type));
    return 0;
}
