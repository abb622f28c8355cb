/*
 * Seals a small secret with AES-256-GCM under a wrapping key that is never written into the blob,
 * and opens it again. The wrapping key is either random and kept in the keyring, or derived anew
 * from the machine id and user id. Sealing tries the keyring first and falls back to the derived
 * key; opening follows the protector id in the header and has no fallback. Both ways share one
 * blob layout, and failures are sorted into those that may pass and those that are final.
 */
#include "platform/key_protection.hpp"

#include "common/app_error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

namespace vanto::platform {

namespace {

// Blob layout: magic "VKP", format version, protector id, 16 bytes of protector data (the
// keyring entry id or the derivation salt), the nonce, then ciphertext and tag. The whole
// header is authenticated as additional data, so a blob cannot be moved to another
// protector or entry without failing authentication.
constexpr std::array<std::uint8_t, 4> MAGIC { 'V', 'K', 'P', 1 };
constexpr std::size_t PROTECTOR_DATA_SIZE = 16;
// 4 + 1 + 16 = 21 bytes. The offsets in parse_blob and the additional data in seal_blob both
// depend on this size.
constexpr std::size_t HEADER_SIZE = MAGIC.size() + 1 + PROTECTOR_DATA_SIZE;
// The size of a blob that seals an empty secret; anything shorter cannot hold all the parts.
constexpr std::size_t MINIMUM_BLOB_SIZE = HEADER_SIZE + Aes256Gcm::NONCE_SIZE + Aes256Gcm::TAG_SIZE;
// Goes into the key derivation, so changing even one character makes existing machine-wrap blobs
// impossible to open.
constexpr std::string_view MACHINE_WRAP_INFO = "vanto local key wrap v1 uid=";

using Key = std::array<std::uint8_t, Aes256Gcm::KEY_SIZE>;

// The spans are views into the blob given to parse_blob and own nothing, so that blob must outlive
// this struct.
struct ParsedBlob {
    Protector protector;
    std::span<std::uint8_t const> header;
    std::span<std::uint8_t const, PROTECTOR_DATA_SIZE> protector_data;
    std::span<std::uint8_t const, Aes256Gcm::NONCE_SIZE> nonce;
    std::span<std::uint8_t const> sealed;
};

// Splits a blob into its parts by fixed offsets. It checks only length, magic and protector id;
// whether the contents are genuine shows later, in open_blob.
std::optional<ParsedBlob> parse_blob(std::span<std::uint8_t const> blob)
{
    // The length test must come first: the comparison and the fixed offsets below read without
    // further checks.
    if (blob.size() < MINIMUM_BLOB_SIZE || !std::equal(MAGIC.begin(), MAGIC.end(), blob.begin()))
        return std::nullopt;
    // Only ids with an enumerator pass, so the cast below yields a protector that unprotect can
    // dispatch on.
    auto id = blob[MAGIC.size()];
    if (id != static_cast<std::uint8_t>(Protector::SecretService)
        && id != static_cast<std::uint8_t>(Protector::MachineWrap))
        return std::nullopt;
    // Bytes 0 to 20 are the header, with the protector data at 5 to 20; the nonce starts at 21 and
    // the sealed bytes take the rest.
    return ParsedBlob {
        .protector = static_cast<Protector>(id),
        .header = blob.first(HEADER_SIZE),
        .protector_data = blob.subspan(MAGIC.size() + 1).first<PROTECTOR_DATA_SIZE>(),
        .nonce = blob.subspan(HEADER_SIZE).first<Aes256Gcm::NONCE_SIZE>(),
        .sealed = blob.subspan(HEADER_SIZE + Aes256Gcm::NONCE_SIZE),
    };
}

// Builds the blob front to back in the order parse_blob expects. The nonce is drawn afresh for
// each call, since GCM loses its protection when a nonce repeats under one key.
ProtectionResult<ByteString> seal_blob(Protector protector,
    std::span<std::uint8_t const, PROTECTOR_DATA_SIZE> protector_data,
    std::span<std::uint8_t const, Aes256Gcm::KEY_SIZE> key, std::span<std::uint8_t const> secret)
{
    ByteString blob(MAGIC.begin(), MAGIC.end());
    blob.push_back(static_cast<std::uint8_t>(protector));
    blob.insert(blob.end(), protector_data.begin(), protector_data.end());
    std::array<std::uint8_t, Aes256Gcm::NONCE_SIZE> nonce {};
    if (!random_bytes(nonce))
        return std::unexpected(ProtectionFailure::unavailable("The random generator failed."));
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    // A copy rather than a view: blob is also the cipher's output, and growing it may move its
    // bytes while the header is still needed.
    ByteString header(blob.begin(), blob.begin() + HEADER_SIZE);
    if (!Aes256Gcm(key).seal(nonce, header, secret, blob))
        return std::unexpected(ProtectionFailure::unavailable("The cipher refused the key bytes."));
    return blob;
}

// A wrong key and altered bytes both end as the same authentication failure, so the error text
// names both causes. The failure is Corrupt because another try with the same key cannot succeed.
ProtectionResult<ByteString> open_blob(ParsedBlob const& parsed, std::span<std::uint8_t const, Aes256Gcm::KEY_SIZE> key)
{
    auto plaintext = Aes256Gcm(key).open(parsed.nonce, parsed.header, parsed.sealed);
    if (!plaintext)
        return std::unexpected(ProtectionFailure::corrupt(
            "The protected key file does not open for this user (altered, or made by another user or machine)."));
    return std::move(*plaintext);
}

// Gives two lower-case digits per byte, so 0x0a becomes "0a" and a 16-byte entry id becomes 32
// characters. Storing and looking up a keyring entry both use this form; a change here would
// orphan existing entries.
std::string hex_of(std::span<std::uint8_t const> bytes)
{
    std::string text;
    for (auto byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

ProtectionResult<std::string> read_machine_id(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::unexpected(ProtectionFailure::unavailable(
            fmt::format("The machine id could not be read from {}: {}.", path.string(), errno_text(errno))));
    // The id is key material, so blanks at both ends are stripped: a file with and one without a
    // final newline must give the same key.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto is_blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && is_blank(text.back()))
        text.pop_back();
    auto first = std::find_if_not(text.begin(), text.end(), is_blank);
    text.erase(text.begin(), first);
    if (text.empty())
        return std::unexpected(
            ProtectionFailure::unavailable(fmt::format("The machine id in {} is empty.", path.string())));
    return text;
}

// Fills the whole of `out` with HKDF output and returns false when any OpenSSL step fails.
bool hkdf_sha256(std::span<std::uint8_t const> input_key, std::span<std::uint8_t const> salt, std::string_view info,
    std::span<std::uint8_t> out)
{
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!context)
        return false;
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    // These entries hold pointers, not copies, so the key, salt and info must stay alive until the
    // derivation is done. The end entry closes the list.
    std::array<OSSL_PARAM, 5> parameters {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()), input_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(context.get(), out.data(), out.size(), parameters.data()) == 1;
}

}

char const* protector_name(Protector protector)
{
    switch (protector) {
    case Protector::SecretService:
        return "Secret Service";
    case Protector::MachineWrap:
        return "machine-bound wrap";
    }
    return "unknown";
}

KeyProtection::KeyProtection(KeyProtectionOptions options)
    : m_options(std::move(options))
{
}

KeyProtection KeyProtection::for_this_user()
{
    // The second path is used only when the first does not exist. With neither present the first
    // stays, and the failure appears when the machine id is read.
    std::filesystem::path machine_id = "/etc/machine-id";
    std::error_code error;
    if (!std::filesystem::exists(machine_id, error) && std::filesystem::exists("/var/lib/dbus/machine-id", error))
        machine_id = "/var/lib/dbus/machine-id";
    return KeyProtection(KeyProtectionOptions {
        .secret_service = libsecret_backend(),
        .machine_id_path = machine_id,
        .uid = static_cast<std::uint32_t>(getuid()),
    });
}

std::optional<Protector> KeyProtection::protector_of(std::span<std::uint8_t const> blob)
{
    // Looks at the header alone: a named protector does not mean that the blob will open.
    auto parsed = parse_blob(blob);
    if (!parsed)
        return std::nullopt;
    return parsed->protector;
}

// Only an Unavailable keyring leads to the machine wrap; any other keyring failure goes back to
// the caller. With a null backend the machine wrap is used directly.
ProtectionResult<ByteString> KeyProtection::protect(std::span<std::uint8_t const> secret) const
{
    if (m_options.secret_service) {
        auto blob = protect_with_secret_service(secret);
        // A keyring that cannot take the secret now is no reason to refuse: the machine wrap
        // still binds the blob to this user and machine.
        if (blob || !blob.error().is_unavailable())
            return blob;
    }
    return protect_with_machine_wrap(secret);
}

ProtectionResult<ByteString> KeyProtection::unprotect(std::span<std::uint8_t const> blob) const
{
    // The two methods called below dereference their own parse without a test, so they rely on
    // this check.
    auto parsed = parse_blob(blob);
    if (!parsed)
        return std::unexpected(ProtectionFailure::corrupt("The protected key file has an unknown format."));
    if (parsed->protector == Protector::SecretService)
        return unprotect_secret_service(blob);
    return unprotect_machine_wrap(blob);
}

// Draws a new wrapping key for each blob and files it in the keyring under a random id, which the
// header carries as protector data. The key is stored before sealing, so no blob is returned whose
// key the keyring refused.
ProtectionResult<ByteString> KeyProtection::protect_with_secret_service(std::span<std::uint8_t const> secret) const
{
    std::array<std::uint8_t, PROTECTOR_DATA_SIZE> entry_id {};
    Key wrapping_key {};
    if (!random_bytes(entry_id) || !random_bytes(wrapping_key))
        return std::unexpected(ProtectionFailure::unavailable("The random generator failed."));
    auto stored = m_options.secret_service->store_secret(hex_of(entry_id), wrapping_key);
    if (!stored) {
        wipe(wrapping_key);
        return std::unexpected(stored.error());
    }
    auto blob = seal_blob(Protector::SecretService, entry_id, wrapping_key, secret);
    wipe(wrapping_key);
    return blob;
}

ProtectionResult<ByteString> KeyProtection::protect_with_machine_wrap(std::span<std::uint8_t const> secret) const
{
    // The salt is not secret: it travels in the header, so that unprotect_machine_wrap can derive
    // the same key, and gives each blob a key of its own.
    std::array<std::uint8_t, PROTECTOR_DATA_SIZE> salt {};
    if (!random_bytes(salt))
        return std::unexpected(ProtectionFailure::unavailable("The random generator failed."));
    auto key = machine_wrap_key(salt);
    if (!key)
        return std::unexpected(key.error());
    auto blob = seal_blob(Protector::MachineWrap, salt, *key, secret);
    wipe(*key);
    return blob;
}

ProtectionResult<ByteString> KeyProtection::unprotect_secret_service(std::span<std::uint8_t const> blob) const
{
    auto parsed = *parse_blob(blob);
    // Unavailable rather than Corrupt: the blob may still open in a session that has the keyring.
    if (!m_options.secret_service)
        return std::unexpected(ProtectionFailure::unavailable(
            "The key is kept in the Secret Service keyring, which cannot be reached (no session bus)."));
    auto wrapping_key = m_options.secret_service->lookup_secret(hex_of(parsed.protector_data));
    if (!wrapping_key)
        return std::unexpected(wrapping_key.error());
    // The fixed-size span built below trusts the pointer to have KEY_SIZE bytes behind it, so the
    // size must be checked first.
    if (wrapping_key->size() != Aes256Gcm::KEY_SIZE) {
        wipe(*wrapping_key);
        return std::unexpected(ProtectionFailure::corrupt("The keyring entry of the local key has the wrong size."));
    }
    auto opened = open_blob(
        parsed, std::span<std::uint8_t const, Aes256Gcm::KEY_SIZE>(wrapping_key->data(), Aes256Gcm::KEY_SIZE));
    wipe(*wrapping_key);
    return opened;
}

ProtectionResult<ByteString> KeyProtection::unprotect_machine_wrap(std::span<std::uint8_t const> blob) const
{
    auto parsed = *parse_blob(blob);
    // Nothing was stored for this key. A different machine id or uid derives another key without
    // an error, and the mismatch surfaces in open_blob as Corrupt.
    auto key = machine_wrap_key(parsed.protector_data);
    if (!key)
        return std::unexpected(key.error());
    auto opened = open_blob(parsed, *key);
    wipe(*key);
    return opened;
}

// Derives the key with the machine id's text as input key, the blob's salt, and the user id in the
// info string. For uid 1000 the info is "vanto local key wrap v1 uid=1000", so two users of one
// machine get different keys.
ProtectionResult<std::array<std::uint8_t, Aes256Gcm::KEY_SIZE>> KeyProtection::machine_wrap_key(
    std::span<std::uint8_t const> salt) const
{
    auto machine_id = read_machine_id(m_options.machine_id_path);
    if (!machine_id)
        return std::unexpected(machine_id.error());
    Key key {};
    auto info = fmt::format("{}{}", MACHINE_WRAP_INFO, m_options.uid);
    auto input = std::span(reinterpret_cast<std::uint8_t const*>(machine_id->data()), machine_id->size());
    if (!hkdf_sha256(input, salt, info, key))
        return std::unexpected(ProtectionFailure::unavailable("The key derivation failed."));
    return key;
}

}
