#include "core/protocols/ssh_public_key.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "core/protocols/ssh_wire.hpp"

namespace vyn {
namespace {

using K = SshKeyKind;

constexpr SshKeyType kTypes[] = {
    {K::Ed25519, "", "ssh-ed25519"},
    {K::Ed25519Sk, "", "sk-ssh-ed25519@openssh.com"},
    {K::Ecdsa, "nistp256", "ecdsa-sha2-nistp256"},
    {K::Ecdsa, "nistp384", "ecdsa-sha2-nistp384"},
    {K::Ecdsa, "nistp521", "ecdsa-sha2-nistp521"},
    {K::EcdsaSk, "nistp256", "sk-ecdsa-sha2-nistp256@openssh.com"},
    {K::Rsa, "", "ssh-rsa"},
    {K::Dsa, "", "ssh-dss"},
    {K::Certificate, "", "ssh-ed25519-cert-v01@openssh.com"},
    {K::Certificate, "", "sk-ssh-ed25519-cert-v01@openssh.com"},
    {K::Certificate, "nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
    {K::Certificate, "nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
    {K::Certificate, "nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
    {K::Certificate, "nistp256", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
    {K::Certificate, "", "ssh-rsa-cert-v01@openssh.com"},
    {K::Certificate, "", "ssh-dss-cert-v01@openssh.com"},
};

// Signature names OpenSSH also takes as the name of an RSA key or certificate.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"rsa-sha2-256", "ssh-rsa"},
    {"rsa-sha2-512", "ssh-rsa"},
    {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
    {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
};

// Short names a blob may carry instead. ECDSA's ("ECDSA", "ECDSA-SK") name no curve, so OpenSSH reads no
// key under them.
constexpr std::pair<std::string_view, std::string_view> kShortNames[] = {
    {"ed25519", "ssh-ed25519"},
    {"ed25519-sk", "sk-ssh-ed25519@openssh.com"},
    {"rsa", "ssh-rsa"},
    {"dsa", "ssh-dss"},
};

std::optional<SshKeyType> type_usually_named(std::string_view name) {
    const auto* found =
        std::find_if(std::begin(kTypes), std::end(kTypes), [&](const SshKeyType& t) { return t.name == name; });
    if (found == std::end(kTypes)) return std::nullopt;
    return *found;
}

std::optional<SshKeyType> blob_type_named(std::string_view name) {
    if (auto type = ssh_key_type_named(name)) return type;
    const std::string lower = to_lower_ascii(name);
    for (const auto& [short_name, usual] : kShortNames) {
        if (lower == short_name) return type_usually_named(usual);
    }
    return std::nullopt;
}

// A string field read as a C string: no NUL inside.
std::optional<std::string_view> take_text(std::string_view& data) {
    auto text = take_ssh_string(data);
    if (!text || text->find('\0') != std::string_view::npos) return std::nullopt;
    return text;
}

// An SSH mpint as OpenSSH takes it: not negative, at most 16384 bits (one more leading zero allowed).
// Its digits without leading zeros; nothing when it does not read so.
std::optional<std::string_view> take_mpint(std::string_view& data) {
    constexpr std::size_t kMaxBytes = 16384 / 8;
    auto value = take_ssh_string(data);
    if (!value) return std::nullopt;
    std::string_view bytes = *value;
    if (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80)) return std::nullopt;
    if (bytes.size() > kMaxBytes + 1 || (bytes.size() == kMaxBytes + 1 && bytes.front() != '\0')) return std::nullopt;
    while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
    return bytes;
}

// An mpint as OpenSSH writes one: a leading zero only to keep the sign bit clear.
std::string mpint_field(std::string_view digits) {
    const bool pad = !digits.empty() && (static_cast<unsigned char>(digits.front()) & 0x80);
    return ssh_string((pad ? std::string(1, '\0') : std::string()) + std::string(digits));
}

std::size_t bit_count(std::string_view digits) {
    if (digits.empty()) return 0;
    std::size_t bits = (digits.size() - 1) * 8;
    for (unsigned v = static_cast<unsigned char>(digits.front()); v; v >>= 1) ++bits;
    return bits;
}

int curve_nid(std::string_view curve) {
    if (curve == "nistp256") return NID_X9_62_prime256v1;
    if (curve == "nistp384") return NID_secp384r1;
    if (curve == "nistp521") return NID_secp521r1;
    return NID_undef;
}

// A public point as OpenSSH accepts one: uncompressed, on the curve, not at infinity, of the group's
// order, and with coordinates neither small nor at the top of the range.
bool is_public_point(std::string_view curve, std::string_view point) {
    using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
    using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
    using Ctx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
    using Num = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    const Group group(EC_GROUP_new_by_curve_name(curve_nid(curve)), EC_GROUP_free);
    if (!group || point.empty() || point.front() != '\x04') return false;
    const Ctx ctx(BN_CTX_new(), BN_CTX_free);
    const Point p(EC_POINT_new(group.get()), EC_POINT_free);
    const Point times_order(EC_POINT_new(group.get()), EC_POINT_free);
    const Num x(BN_new(), BN_free), y(BN_new(), BN_free), top(BN_new(), BN_free);
    if (!ctx || !p || !times_order || !x || !y || !top) return false;
    if (EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                           ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), p.get())) {
        return false;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    if (EC_POINT_get_affine_coordinates(group.get(), p.get(), x.get(), y.get(), ctx.get()) != 1) return false;
    const int half = BN_num_bits(order) / 2;
    if (BN_num_bits(x.get()) <= half || BN_num_bits(y.get()) <= half) return false;
    if (EC_POINT_mul(group.get(), times_order.get(), nullptr, p.get(), order, ctx.get()) != 1 ||
        !EC_POINT_is_at_infinity(group.get(), times_order.get())) {
        return false;
    }
    if (!BN_sub(top.get(), order, BN_value_one())) return false;
    return BN_cmp(x.get(), top.get()) < 0 && BN_cmp(y.get(), top.get()) < 0;
}

// The fields after the type string, written again; nothing when they are no key of the type.
std::optional<std::string> key_fields(const SshKeyType& type, std::string_view rest) {
    std::string out;
    switch (type.kind) {
        case K::Ed25519:
        case K::Ed25519Sk: {
            const auto key = take_ssh_string(rest);
            if (!key || key->size() != 32) return std::nullopt;
            out = ssh_string(*key);
            break;
        }
        case K::Ecdsa:
        case K::EcdsaSk: {
            const auto curve = take_text(rest);
            const auto point = take_ssh_string(rest);
            if (curve != type.curve || !point || !is_public_point(type.curve, *point)) return std::nullopt;
            out = ssh_string(*curve) + ssh_string(*point);
            break;
        }
        case K::Rsa: {
            const auto exponent = take_mpint(rest);
            const auto modulus = take_mpint(rest);
            if (!exponent || !modulus || bit_count(*modulus) < 1024) return std::nullopt;
            out = mpint_field(*exponent) + mpint_field(*modulus);
            break;
        }
        case K::Dsa:
            for (int i = 0; i < 4; ++i) {
                const auto number = take_mpint(rest);
                if (!number) return std::nullopt;
                out += mpint_field(*number);
            }
            break;
        case K::Certificate: return std::string();
    }
    if (type.kind == K::Ed25519Sk || type.kind == K::EcdsaSk) {
        const auto application = take_text(rest);
        if (!application) return std::nullopt;
        out += ssh_string(*application);
    }
    if (!rest.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<SshKeyType> ssh_key_type_named(std::string_view name) {
    for (const auto& [alias, usual] : kAliases) {
        if (name == alias) return type_usually_named(usual);
    }
    return type_usually_named(name);
}

std::optional<SshPublicKey> read_ssh_public_key(std::string_view blob) {
    const auto name = take_text(blob);
    if (!name) return std::nullopt;
    const auto type = blob_type_named(*name);
    if (!type) return std::nullopt;
    auto fields = key_fields(*type, blob);
    if (!fields) return std::nullopt;
    if (type->kind == K::Certificate) return SshPublicKey{*type, std::string()};
    return SshPublicKey{*type, ssh_string(type->name) + *fields};
}

}  // namespace vyn
