/*
 * Checks the sealed form of payloads, which is a 12-byte nonce, then the AES-256-GCM ciphertext,
 * then a 16-byte tag. Fixed vectors tie the cipher and the byte layout to outside results, so an
 * error shared by sealing and opening cannot hide in a round trip. The other tests cover the JSON
 * text that is sealed and the errors for short, altered or foreign input. A payload list, in
 * contrast, drops entries that do not open.
 */
#include "store/sealed_payload.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vanto::store {
namespace {

// Takes two digits at a time and ignores a single digit left at the end. std::stoi throws if a
// pair does not start with a hex digit.
ByteString from_hex(std::string_view hex)
{
    ByteString bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Expects 64 digits for the 32 key bytes. The copy is not bounded by the key's size, so longer
// input must not be passed, and shorter input leaves zeros at the end.
LocalKey key_from_hex(std::string_view hex)
{
    auto bytes = from_hex(hex);
    LocalKey key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// AES-256-GCM test case 15 of McGrew and Viega's GCM submission to NIST (no additional data).
constexpr std::string_view VECTOR_KEY = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr std::string_view VECTOR_NONCE = "cafebabefacedbaddecaf888";
constexpr std::string_view VECTOR_PLAINTEXT = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view VECTOR_CIPHERTEXT = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                               "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
// 32 digits make 16 bytes. With the 12-byte nonce this is the fixed overhead of 28 bytes that the
// size checks below use.
constexpr std::string_view VECTOR_TAG = "b094dac5d93471bdec1a502270e3cc6c";

// {"a":1} sealed under the same key and nonce, computed with Python's cryptography package.
constexpr std::string_view JSON_CIPHERTEXT_AND_TAG = "f03e92f75be30656895367a2d56bfcafde1497370fd89c";

// The cipher's own output is ciphertext followed by tag. The nonce is not part of it and is put in
// front by encrypt_payload.
TEST(SealedPayload, CipherMatchesPublishedVector)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    auto nonce = from_hex(VECTOR_NONCE);
    ByteString sealed;
    ASSERT_TRUE(
        cipher.seal(std::span<std::uint8_t const, 12>(nonce.data(), 12), {}, from_hex(VECTOR_PLAINTEXT), sealed));
    auto expected = from_hex(VECTOR_CIPHERTEXT);
    auto tag = from_hex(VECTOR_TAG);
    expected.insert(expected.end(), tag.begin(), tag.end());
    EXPECT_EQ(sealed, expected);
}

// The input is joined by hand from known parts: 12 nonce bytes, 7 bytes of ciphertext for {"a":1}
// and 16 of tag. Stored data has this layout, so a change that breaks this test would also make
// existing payloads unreadable.
TEST(SealedPayload, OpensNonceCiphertextTagLayout)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    auto sealed = from_hex(VECTOR_NONCE);
    auto rest = from_hex(JSON_CIPHERTEXT_AND_TAG);
    sealed.insert(sealed.end(), rest.begin(), rest.end());
    auto value = decrypt_payload(cipher, sealed);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, Json({ { "a", 1 } }));
}

// The published plaintext passes authentication but is not JSON. The error kind must tell this
// apart from a wrong key or altered bytes, which give a Crypto error.
TEST(SealedPayload, AuthenticPlaintextThatIsNotJsonIsAJsonError)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    auto sealed = from_hex(VECTOR_NONCE);
    for (auto part : { VECTOR_CIPHERTEXT, VECTOR_TAG }) {
        auto bytes = from_hex(part);
        sealed.insert(sealed.end(), bytes.begin(), bytes.end());
    }
    auto value = decrypt_payload(cipher, sealed);
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(value.error().is(AppError::Kind::Json));
}

TEST(SealedPayload, SealIsNonceCiphertextTagOfCompactSortedJson)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    // The keys are given out of order on purpose, so that the sorted text below cannot come from
    // insertion order.
    Json value = { { "z", 1 }, { "a", { { "n", nullptr } } }, { "t", "teks" } };
    std::string text = R"({"a":{"n":null},"t":"teks","z":1})";
    auto first = encrypt_payload(cipher, value);
    auto second = encrypt_payload(cipher, value);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The text has 33 characters, so the sealed form has 33 + 28 = 61 bytes.
    EXPECT_EQ(first->size(), text.size() + 28);
    EXPECT_EQ(second->size(), first->size());
    EXPECT_NE(*first, *second) << "every seal draws a fresh nonce";

    // Opens with the cipher itself to see the exact text. Comparing parsed values, as the last
    // check does, would not notice spaces or another key order.
    auto opened = cipher.open(std::span<std::uint8_t const, 12>(first->data(), 12), {}, std::span(*first).subspan(12));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
    EXPECT_EQ(decrypt_payload(cipher, *first).value(), value);
}

// Sizes 0 to 11 cannot hold a nonce and get the text for an invalid payload. Sizes 12 to 27 have a
// nonce but not a whole tag, and answer like a failed authentication.
TEST(SealedPayload, ShortInputsAnswerTheirTexts)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    for (std::size_t size = 0; size < 28; ++size) {
        ByteString bytes(size, 0x41);
        auto value = decrypt_payload(cipher, bytes);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().text(), size < 12 ? "Encrypted payload is invalid." : "encryption failed") << size;
    }
}

// {"k":"v"} is 9 characters, so the sealed form is 37 bytes and 296 altered copies are tried. They
// cover the nonce and the tag as well as the ciphertext, and all must give the same error.
TEST(SealedPayload, EveryFlippedBitFailsAuthentication)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    auto sealed = encrypt_payload(cipher, Json { { "k", "v" } }).value();
    for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // Copied from the intact bytes each time, so exactly one bit differs.
            auto altered = sealed;
            altered[byte] ^= static_cast<std::uint8_t>(1 << bit);
            auto value = decrypt_payload(cipher, altered);
            ASSERT_FALSE(value.has_value()) << byte << ":" << bit;
            EXPECT_TRUE(value.error().is(AppError::Kind::Crypto));
            EXPECT_EQ(value.error().text(), "encryption failed");
        }
    }
}

TEST(SealedPayload, OtherKeyFailsAuthentication)
{
    PayloadCipher sealer(key_from_hex(VECTOR_KEY));
    LocalKey other {};
    PayloadCipher opener(other);
    auto sealed = encrypt_payload(sealer, Json(42)).value();
    EXPECT_EQ(decrypt_payload(opener, sealed).error().text(), "encryption failed");
}

// The second entry is too short and the third is sealed under another key. Both vanish without an
// error, so positions in the result do not match positions in the input: four entries give 1 and
// 3.
TEST(SealedPayload, PayloadListSkipsWhatDoesNotOpenAndKeepsOrder)
{
    PayloadCipher cipher(key_from_hex(VECTOR_KEY));
    LocalKey other {};
    PayloadCipher stranger(other);
    std::vector<ByteString> payloads {
        encrypt_payload(cipher, Json(1)).value(),
        ByteString(5, 0),
        encrypt_payload(stranger, Json(2)).value(),
        encrypt_payload(cipher, Json(3)).value(),
    };
    EXPECT_EQ(decrypt_payload_list(payloads, cipher), (std::vector<Json> { 1, 3 }));
}

}
}
