#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

typedef struct evp_cipher_st EVP_CIPHER;

namespace vanto::platform {

using ByteString = std::vector<std::uint8_t>;

// AES-256-GCM with a 96-bit nonce and the full 16-byte tag (NIST SP 800-38D), keyed once.
// The cipher object is read-only after construction, so one instance may seal and open on
// many threads at once; every call uses its own OpenSSL context.
class Aes256Gcm {
public:
    static constexpr std::size_t KEY_SIZE = 32;
    static constexpr std::size_t NONCE_SIZE = 12;
    static constexpr std::size_t TAG_SIZE = 16;

    explicit Aes256Gcm(std::span<std::uint8_t const, KEY_SIZE> key);
    Aes256Gcm(Aes256Gcm const&) = default;
    Aes256Gcm& operator=(Aes256Gcm const&) = default;
    ~Aes256Gcm();

    // Appends ciphertext and tag to out. False when the library refuses the input.
    bool seal(std::span<std::uint8_t const, NONCE_SIZE> nonce, std::span<std::uint8_t const> additional_data,
        std::span<std::uint8_t const> plaintext, ByteString& out) const;

    // The plaintext, or nothing when authentication fails (wrong key, altered bytes, or a
    // ciphertext shorter than the tag).
    std::optional<ByteString> open(std::span<std::uint8_t const, NONCE_SIZE> nonce,
        std::span<std::uint8_t const> additional_data, std::span<std::uint8_t const> ciphertext_and_tag) const;

private:
    std::array<std::uint8_t, KEY_SIZE> m_key;
    std::shared_ptr<EVP_CIPHER> m_cipher;
};

// Fills the span from the operating system's cryptographic random generator.
bool random_bytes(std::span<std::uint8_t> out);

// Overwrites secret bytes in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes);

}
