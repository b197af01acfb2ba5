/*
 * Builds test certificates by running the openssl tool through the shell. Each certificate first
 * gets a new key, then is either self-signed or, in issue(), signed by a CA by way of a request
 * file. The constructor works from the roots down, because a CA's certificate and key files must
 * exist before anything is issued from them. A failed command throws and leaves the files made so
 * far in the directory.
 */
#include "support/test_pki.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vyn::test {
namespace {

// Keeps a path with spaces one shell word; the path must not hold a single quote itself.
std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Used for the roots and the intermediate alike: without CA:TRUE and keyCertSign, verifiers would
// reject what they sign.
const char* kCaExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
const char* kServerExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
    "subjectAltName=IP:127.0.0.1,DNS:localhost\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
const char* kClientExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";

void new_key(const std::filesystem::path& key) {
    run_or_throw("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q(key));
}

void root(const std::filesystem::path& dir, const std::filesystem::path& crt, const std::filesystem::path& key,
          const std::string& cn) {
    new_key(key);
    auto cnf = dir / (cn + ".cnf");
    // The dn section can stay empty because -subj gives the name; v3 is the section that
    // -extensions picks.
    write_file(cnf, std::string("[req]\ndistinguished_name=dn\n[dn]\n[v3]\n") + kCaExt);
    run_or_throw("openssl req -x509 -new -key " + q(key) + " -subj '/CN=" + cn + "' -days 2 -out " + q(crt) +
                 " -extensions v3 -config " + q(cnf));
}

void issue(const std::filesystem::path& dir, const std::string& cn, const char* ext_text,
           const std::filesystem::path& ca_crt, const std::filesystem::path& ca_key, const std::filesystem::path& crt,
           const std::filesystem::path& key) {
    new_key(key);
    auto csr = dir / (cn + ".csr");
    auto ext = dir / (cn + ".ext");
    write_file(ext, ext_text);
    run_or_throw("openssl req -new -key " + q(key) + " -subj '/CN=" + cn + "' -out " + q(csr));
    // The extensions come from -extfile at signing, not from the request. The serial is six
    // decimal digits read as hex: a rand() of 41 gives 0x100041.
    run_or_throw("openssl x509 -req -in " + q(csr) + " -CA " + q(ca_crt) + " -CAkey " + q(ca_key) + " -set_serial 0x" +
                 std::to_string(std::rand() % 900000 + 100000) + " -days 2 -extfile " + q(ext) + " -out " + q(crt));
}

}  // namespace

void run_or_throw(const std::string& command) {
    // The parentheses put the redirection over the whole command, not just its last part.
    std::string full = "set -e; (" + command + ") >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

TestPki::TestPki(const std::filesystem::path& dir) {
    root_crt = dir / "root.crt";
    auto root_key = dir / "root.key";
    intermediate_crt = dir / "intermediate.crt";
    auto intermediate_key = dir / "intermediate.key";
    server_crt = dir / "server.crt";
    server_key = dir / "server.key";
    server_chain = dir / "server_chain.crt";
    client_ca_crt = dir / "client_ca.crt";
    auto client_ca_key = dir / "client_ca.key";
    client_crt = dir / "client.crt";
    client_key = dir / "client.key";
    stray_key = dir / "stray.key";

    root(dir, root_crt, root_key, "Test Root");
    issue(dir, "Test Intermediate", kCaExt, root_crt, root_key, intermediate_crt, intermediate_key);
    issue(dir, "127.0.0.1", kServerExt, intermediate_crt, intermediate_key, server_crt, server_key);
    // Leaf first, then its issuer, as TLS servers send it; the root stays out because clients must
    // already trust it.
    write_file(server_chain, read_file(server_crt) + read_file(intermediate_crt));
    root(dir, client_ca_crt, client_ca_key, "Test Client CA");
    issue(dir, "agent", kClientExt, client_ca_crt, client_ca_key, client_crt, client_key);
    // Of another key type than the client's, so it only fails the explicit key check.
    run_or_throw("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(stray_key));
}

std::filesystem::path TestPki::self_signed(const std::filesystem::path& dir, const std::string& name,
                                           const std::string& serial) {
    auto key = dir / (name + ".key");
    auto crt = dir / (name + ".crt");
    new_key(key);
    // Unlike in root(), no -config is passed, so openssl's default configuration decides the
    // extensions. The serial may be decimal, or hex after 0x.
    run_or_throw("openssl req -x509 -new -key " + q(key) + " -subj '/CN=" + name + "' -days 2 -set_serial " + serial +
                 " -out " + q(crt));
    return crt;
}

}  // namespace vyn::test
