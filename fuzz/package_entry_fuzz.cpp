// Feeds arbitrary bytes to the verification of a catalogue entry, with this run's real key
// pair so that the checks past the signature are reached too. The first byte picks what the
// rest is:
//   0: a whole catalogue entry (JSON text) checked against the real key;
//   1: the signed text of an entry that the real key signs: it must never be refused for its
//      signature, and the same entry with one signature digit changed must be;
//   2: a public key (32 bytes), a signature (64 bytes) and a message: whatever our strict
//      check accepts, libsodium's own check must accept as well.
// Every verified payload also goes through the readers that the sync applies to it.
#include "cloud/package_install.hpp"
#include "cloud/package_manifest.hpp"
#include "cloud/package_signature.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sodium.h>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace vanto;

struct KeyPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key {};
    std::string public_hex;
};

KeyPair const& key_pair()
{
    static KeyPair const made = [] {
        if (sodium_init() < 0)
            std::abort();
        KeyPair pair;
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed {};
        seed.fill(0x5a);
        crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
        pair.public_hex = hex_encode_lower(std::span<std::uint8_t const>(pair.public_key));
        return pair;
    }();
    return made;
}

std::string sign(std::string_view message)
{
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
        message.size(), key_pair().secret_key.data());
    return hex_encode_lower(std::span<std::uint8_t const>(signature));
}

void read_like_the_sync(Json const& entry, Json const& payload)
{
    (void)cloud::runtime_api_compatible(payload);
    (void)cloud::package_key(payload);
    (void)cloud::entry_package_id_version(entry);
    (void)cloud::listed_package_paths(payload);
    (void)cloud::parse_package_manifest("/nonexistent/package", payload, entry, 0);
}

void check_entry_text(std::string_view text)
{
    auto entry = parse_json(text, JsonLimits { .max_bytes = 1 << 20, .max_depth = 64 });
    if (!entry)
        return;
    if (auto payload = cloud::verify_package_signature(*entry, key_pair().public_hex))
        read_like_the_sync(*entry, *payload);
    (void)cloud::entry_package_id_version(*entry);
}

void check_signed_text(std::string_view text)
{
    std::string trimmed(trim_white_space(text));
    if (trimmed.empty())
        return;
    auto signature = sign(trimmed);
    Json entry { { "manifest",
        Json { { "signed", std::string(text) }, { "signature", signature }, { "signatureAlg", "ed25519" } } } };
    auto payload = cloud::verify_package_signature(entry, key_pair().public_hex);
    if (payload)
        read_like_the_sync(entry, *payload);
    else if (payload.error().text() == cloud::SIGNATURE_INVALID || payload.error().text() == cloud::PUBLIC_KEY_INVALID)
        std::abort();

    // A signature with one digit changed must be refused.
    auto flipped = signature;
    auto position = trimmed.size() % flipped.size();
    flipped[position] = flipped[position] == '0' ? '1' : '0';
    entry["manifest"]["signature"] = flipped;
    auto refused = cloud::verify_package_signature(entry, key_pair().public_hex);
    if (refused || refused.error().text() != cloud::SIGNATURE_INVALID)
        std::abort();
}

void check_raw_signature(std::string_view bytes)
{
    if (bytes.size() < 32 + 64)
        return;
    auto key = bytes.substr(0, 32);
    auto signature = bytes.substr(32, 64);
    std::string message(trim_white_space(bytes.substr(96)));
    if (message.empty())
        return;
    Json entry { { "signed", message }, { "signature", hex_encode_lower(signature) } };
    auto verdict = cloud::verify_package_signature(entry, hex_encode_lower(key));
    bool past_signature = verdict || verdict.error().text() == cloud::SIGNED_PAYLOAD_UNREADABLE
        || verdict.error().text() == cloud::PACKAGE_FORMAT_UNKNOWN;
    if (!past_signature)
        return;
    // Past the signature: libsodium must agree that it is valid.
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(signature.data()),
            reinterpret_cast<unsigned char const*>(message.data()), message.size(),
            reinterpret_cast<unsigned char const*>(key.data()))
        != 0)
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        check_entry_text(rest);
        break;
    case 1:
        check_signed_text(rest);
        break;
    default:
        check_raw_signature(rest);
        break;
    }
    return 0;
}
