/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL, and supplies random bytes and key
 * wiping. Sealing and opening follow the same order: a new context takes key and nonce, then the
 * additional data, then the text, and the tag is settled last. The sealed form is ciphertext
 * followed by tag; the nonce is not in it, so the opener must bring the same nonce and additional
 * data. Nothing here notices a repeated nonce, so callers must use each one only once per key.
 */
#include "platform/aes_gcm.hpp"

#include <algorithm>
#include <climits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vanto::platform {

namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// Fetching the implementation once avoids OpenSSL 3's per-call lookup on the hot path.
std::shared_ptr<EVP_CIPHER> fetch_aes_256_gcm()
{
    static std::shared_ptr<EVP_CIPHER> const cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), EVP_CIPHER_free);
    return cipher;
}

// OpenSSL takes these lengths as int, so a larger size must be refused before the casts below
// change its value.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}

Aes256Gcm::Aes256Gcm(std::span<std::uint8_t const, KEY_SIZE> key)
    : m_cipher(fetch_aes_256_gcm())
{
    std::copy(key.begin(), key.end(), m_key.begin());
}

// Copies of the object hold their own key bytes, so each one wipes its own.
Aes256Gcm::~Aes256Gcm() { wipe(m_key); }

bool Aes256Gcm::seal(std::span<std::uint8_t const, NONCE_SIZE> nonce, std::span<std::uint8_t const> additional_data,
    std::span<std::uint8_t const> plaintext, ByteString& out) const
{
    if (!m_cipher || !fits_int(plaintext.size()) || !fits_int(additional_data.size()))
        return false;
    Context context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex2(context.get(), m_cipher.get(), m_key.data(), nonce.data(), nullptr) != 1)
        return false;
    int length = 0;
    // A null output makes GCM authenticate these bytes without encrypting them; they must go in
    // before the text.
    if (!additional_data.empty()
        && EVP_EncryptUpdate(
               context.get(), nullptr, &length, additional_data.data(), static_cast<int>(additional_data.size()))
            != 1)
        return false;
    auto start = out.size();
    // With 5 bytes in out and 20 of plaintext, out grows to 41: ciphertext from 5, tag from 25.
    // Growing may move the buffer, so the plaintext must not be a view into out.
    out.resize(start + plaintext.size() + TAG_SIZE);
    auto* cursor = out.data() + start;
    if (!plaintext.empty()
        && EVP_EncryptUpdate(context.get(), cursor, &length, plaintext.data(), static_cast<int>(plaintext.size()))
            != 1) {
        out.resize(start);
        return false;
    }
    int final_length = 0;
    // GCM's final step writes no text, and the tag can be read only after it.
    if (EVP_EncryptFinal_ex(context.get(), cursor + plaintext.size(), &final_length) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, cursor + plaintext.size()) != 1) {
        out.resize(start);
        return false;
    }
    return true;
}

std::optional<ByteString> Aes256Gcm::open(std::span<std::uint8_t const, NONCE_SIZE> nonce,
    std::span<std::uint8_t const> additional_data, std::span<std::uint8_t const> ciphertext_and_tag) const
{
    // The length check keeps the subtraction below from wrapping; exactly 16 bytes is a valid,
    // empty message.
    if (!m_cipher || ciphertext_and_tag.size() < TAG_SIZE || !fits_int(ciphertext_and_tag.size())
        || !fits_int(additional_data.size()))
        return std::nullopt;
    auto ciphertext = ciphertext_and_tag.first(ciphertext_and_tag.size() - TAG_SIZE);
    auto tag = ciphertext_and_tag.last(TAG_SIZE);
    Context context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex2(context.get(), m_cipher.get(), m_key.data(), nonce.data(), nullptr) != 1)
        return std::nullopt;
    int length = 0;
    if (!additional_data.empty()
        && EVP_DecryptUpdate(
               context.get(), nullptr, &length, additional_data.data(), static_cast<int>(additional_data.size()))
            != 1)
        return std::nullopt;
    ByteString plaintext(ciphertext.size());
    if (!ciphertext.empty()
        && EVP_DecryptUpdate(
               context.get(), plaintext.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size()))
            != 1)
        return std::nullopt;
    // OpenSSL wants a writable tag buffer.
    std::array<std::uint8_t, TAG_SIZE> expected_tag {};
    std::copy(tag.begin(), tag.end(), expected_tag.begin());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, expected_tag.data()) != 1)
        return std::nullopt;
    int final_length = 0;
    // This step compares the tags. Until it succeeds the decrypted bytes are unauthenticated, so a
    // mismatch wipes them and returns nothing.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &final_length) != 1) {
        wipe(plaintext);
        return std::nullopt;
    }
    return plaintext;
}

bool random_bytes(std::span<std::uint8_t> out)
{
    if (out.empty())
        return true;
    if (!fits_int(out.size()))
        return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void wipe(std::span<std::uint8_t> bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

}
