/*
 * Checks Ed25519 keys and signatures. One function uses OpenSSL big numbers to decide whether 32
 * bytes decode to a point of the curve, the other lets libsodium verify a detached signature.
 * Neither calls the other, so a caller that needs both answers must ask for both.
 */
#include "cloud/detail/ed25519.hpp"

#include <memory>
#include <openssl/bn.h>
#include <sodium.h>

namespace vanto::cloud::detail {

namespace {

struct BignumFree {
    void operator()(BIGNUM* value) const { BN_free(value); }
};
struct ContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

Bignum make() { return Bignum(BN_new()); }

}

bool decodes_to_edwards_point(std::array<std::uint8_t, 32> const& encoded)
{
    std::unique_ptr<BN_CTX, ContextFree> context(BN_CTX_new());
    auto p = make(), y = make(), d = make(), u = make(), v = make(), w = make(), t = make(), exponent = make(),
         one = make();
    // An allocation that failed counts as "not a point".
    if (!context || !p || !y || !d || !u || !v || !w || !t || !exponent || !one)
        return false;
    auto* ctx = context.get();

    // p = 2^255 − 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_one(one.get());

    // The top bit of the last byte is the sign of x and the other 255 bits are y, little-endian.
    // The bit must be cleared before y is read, or it would add 2^255.
    auto bytes = encoded;
    bool x_sign = (bytes[31] & 0x80) != 0;
    bytes[31] &= 0x7F;
    BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y.get());
    // Only the reduced form of y is accepted: p itself, which equals 0 mod p, is refused.
    if (BN_cmp(y.get(), p.get()) >= 0)
        return false;

    // d = −121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx))
        return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx);
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx);

    // u = y² − 1, v = d·y² + 1, w = u / v
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx);
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx);
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx);
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx);
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx))
        return false;
    BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx);

    // Here x is 0, which has no negative, so a set sign bit is refused.
    if (BN_is_zero(w.get()))
        return !x_sign;

    // Euler's criterion: w is a square exactly when w^((p − 1)/2) = 1.
    BN_sub(exponent.get(), p.get(), one.get());
    BN_rshift1(exponent.get(), exponent.get());
    BN_mod_exp(t.get(), w.get(), exponent.get(), p.get(), ctx);
    return BN_is_one(t.get());
}

bool ed25519_verify_strict(std::array<std::uint8_t, 32> const& public_key, std::span<std::uint8_t const, 64> signature,
    std::string_view message)
{
    // Initialised once, on the first call; sodium_init gives 1 when the library was already set
    // up, which also counts as ready.
    static bool const sodium_ready = sodium_init() >= 0;
    // libsodium 1.0.18 checks S, R and the key this way before it compares R.
    return sodium_ready
        && crypto_sign_verify_detached(signature.data(), reinterpret_cast<unsigned char const*>(message.data()),
               message.size(), public_key.data())
        == 0;
}

}
