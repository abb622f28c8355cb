/*
 * Checks the signature gate that a catalogue entry passes before its manifest is used, along with
 * the small readers around it. The helpers build envelopes with one shared signing key and turn
 * each verification result into a string, so tables of cases can compare success and refusal
 * alike. The cases follow the gate's order: key, signed text, signature, algorithm, curve checks,
 * then the payload's JSON and version. Known vectors drive the strict verifier directly, and the
 * last tests cover hex decoding, runtime compatibility and package keys.
 */
#include "cloud/detail/ed25519.hpp"
#include "cloud/package_fixture.hpp"
#include "cloud/package_signature.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using testing::SigningKey;

SigningKey const& run_key()
{
    // A function-local static is built on the first call and kept for the whole run, so a
    // signature made in one place verifies against the public key read in another.
    static SigningKey const key;
    return key;
}

// Signed as this exact text in the table below, so a change of even one character here changes the
// signature too. The integer "v":1 is what lets it pass the payload check.
std::string const MANIFEST = R"({"packageId":"neon-glow","v":1,"version":"1.2.0"})";

// Wraps the text and signature under "manifest", the nested form of an entry. A null alg leaves
// signatureAlg out altogether, which is how most rows reach the later checks.
Json envelope_entry(std::string signed_text, std::string signature, Json alg = nullptr)
{
    Json envelope { { "signed", std::move(signed_text) }, { "signature", std::move(signature) } };
    if (!alg.is_null())
        envelope["signatureAlg"] = std::move(alg);
    return Json { { "manifest", std::move(envelope) } };
}

// Folds success into "ok" so that a table can hold one expected string per row, whether the entry
// should pass or be refused.
std::string verify_error(Json const& entry, std::string const& key)
{
    auto result = verify_package_signature(entry, key);
    return result ? std::string("ok") : result.error().text();
}

// Adds the group order L to the little-endian S half of a signature: the same point, but
// a non-canonical encoding that a strict verifier must refuse.
std::string add_group_order_to_s(std::string const& signature_hex)
{
    // The input must be valid hex for at least 64 bytes: the optional is dereferenced unchecked,
    // and bytes 32 to 63 are the S half. The R half before them stays as it is.
    auto bytes = *hex_decode(signature_hex);
    static constexpr std::uint8_t L[32] = { 0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2,
        0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10 };
    // Byte-wise addition from the low end. A byte 0xf0 plus 0xed gives 0x1dd, so 0xdd is stored
    // and 1 carried. S is below L in a valid signature, so the sum stays below 2L and the last
    // carry is zero: the result still fits in 32 bytes.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = bytes[32 + i] + L[i] + carry;
        bytes[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
        carry = sum >> 8;
    }
    return hex_encode_lower(std::span<std::uint8_t const>(bytes));
}

TEST(PackageSignature, VerifiesAnOpensslSignatureAndAnswersThePayload)
{
    auto entry = run_key().signed_entry(Json::parse(MANIFEST));
    auto payload = verify_package_signature(entry, run_key().public_hex());
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ((*payload)["packageId"], "neon-glow");
}

TEST(PackageSignature, StepsRefuseInOrderWithTheirMessages)
{
    auto const& key = run_key();
    auto signature = key.sign_hex(MANIFEST);
    // Whitespace on both sides of the same manifest. It serves two rows: one with the signature
    // over the bare text, one with the signature over the padded text.
    auto padded_signed = "\n  " + MANIFEST + " \t";
    auto upper_signature = signature;
    std::ranges::transform(
        upper_signature, upper_signature.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // Little-endian y = 1, the neutral point of the curve. It decodes as a point, so its row
    // expects an invalid signature rather than an invalid key.
    std::string const identity_key = "01" + std::string(62, '0');
    // y = p: the encoding's y is not reduced.
    std::string const unreduced_key = "ed" + std::string(60, 'f') + "7f";
    // y = 2 is a reduced value but has no matching x, so this key fails on decoding for a
    // different reason than the one above.
    std::string const off_curve_key = "02" + std::string(62, '0');
    // Replaces only R, the first 64 hex digits, with the neutral point and keeps the genuine S.
    auto identity_r = "01" + std::string(62, '0') + signature.substr(64);

    struct Case {
        char const* name;
        Json entry;
        std::string key;
        std::string expected;
    };
    // Rows differ from a valid entry in what they probe, so the expected message shows which step
    // answered. The blank key with an empty object has two faults and must report the key first. A
    // string under "manifest" is not skipped in favour of the signed text beside it. The algorithm
    // is trimmed but case-sensitive, and a value that is not a string does not cause a refusal. A
    // signature is 128 digits, so 126, 127 and 130 cover a missing byte, a half byte and an extra
    // byte. Signed text is trimmed before verification, so only a signature over the trimmed text
    // holds.
    std::vector<Case> const cases = {
        { "blank key", envelope_entry(MANIFEST, signature), "  ", PUBLIC_KEY_MISSING },
        { "blank key before a missing envelope", Json::object(), "", PUBLIC_KEY_MISSING },
        { "no signed", Json { { "manifest", Json { { "signature", signature } } } }, key.public_hex(),
            SIGNED_PAYLOAD_MISSING },
        { "manifest member that is a string",
            Json { { "manifest", "x" }, { "signed", MANIFEST }, { "signature", signature } }, key.public_hex(),
            SIGNED_PAYLOAD_MISSING },
        { "entry that is not an object", Json::array(), key.public_hex(), SIGNED_PAYLOAD_MISSING },
        { "blank signature", envelope_entry(MANIFEST, "   "), key.public_hex(), SIGNATURE_MISSING },
        { "capital algorithm", envelope_entry(MANIFEST, signature, "Ed25519"), key.public_hex(),
            SIGNATURE_ALG_UNSUPPORTED },
        { "padded algorithm", envelope_entry(MANIFEST, signature, " ed25519 "), key.public_hex(), "ok" },
        { "numeric algorithm", envelope_entry(MANIFEST, signature, 5), key.public_hex(), "ok" },
        { "odd key", envelope_entry(MANIFEST, signature), key.public_hex().substr(1), PUBLIC_KEY_INVALID },
        { "short key", envelope_entry(MANIFEST, signature), key.public_hex().substr(2), PUBLIC_KEY_INVALID },
        { "126 digits", envelope_entry(MANIFEST, signature.substr(2)), key.public_hex(), SIGNATURE_INVALID },
        { "127 digits", envelope_entry(MANIFEST, signature.substr(1)), key.public_hex(), SIGNATURE_INVALID },
        { "130 digits", envelope_entry(MANIFEST, signature + "00"), key.public_hex(), SIGNATURE_INVALID },
        { "not hex", envelope_entry(MANIFEST, "zz" + signature.substr(2)), key.public_hex(), SIGNATURE_INVALID },
        { "upper-case hex", envelope_entry(MANIFEST, upper_signature), key.public_hex(), "ok" },
        { "key off the curve", envelope_entry(MANIFEST, signature), off_curve_key, PUBLIC_KEY_INVALID },
        { "key with y >= p", envelope_entry(MANIFEST, signature), unreduced_key, PUBLIC_KEY_INVALID },
        { "small-order key", envelope_entry(MANIFEST, signature), identity_key, SIGNATURE_INVALID },
        { "S + L", envelope_entry(MANIFEST, add_group_order_to_s(signature)), key.public_hex(), SIGNATURE_INVALID },
        { "R = 01 00...", envelope_entry(MANIFEST, identity_r), key.public_hex(), SIGNATURE_INVALID },
        { "trimmed signed text verifies", envelope_entry(padded_signed, signature), key.public_hex(), "ok" },
        { "signature over the padded text", envelope_entry(padded_signed, key.sign_hex(padded_signed)),
            key.public_hex(), SIGNATURE_INVALID },
        { "other message", envelope_entry(R"({"v":1})", signature), key.public_hex(), SIGNATURE_INVALID },
    };
    for (auto const& test : cases)
        EXPECT_EQ(verify_error(test.entry, test.key), test.expected) << test.name;
}

TEST(PackageSignature, RefusesPayloadsThatAreNotVersionOneObjects)
{
    auto const& key = run_key();
    struct Case {
        std::string text;
        std::string expected;
    };
    // Every text is given a genuine signature below, so a refusal can only come from the payload
    // check. 1.0 and 1e0 equal one but parse as floating point, and the version must be an
    // integer. [1] is valid JSON without being an object, hence the format error and not the
    // unreadable one.
    Case const cases[] = {
        { R"({"v":2})", PACKAGE_FORMAT_UNKNOWN },
        { R"({"v":"1"})", PACKAGE_FORMAT_UNKNOWN },
        { R"({"v":1.0})", PACKAGE_FORMAT_UNKNOWN },
        { R"({"v":1e0})", PACKAGE_FORMAT_UNKNOWN },
        { R"({"x":1})", PACKAGE_FORMAT_UNKNOWN },
        { R"([1])", PACKAGE_FORMAT_UNKNOWN },
        { "not json", SIGNED_PAYLOAD_UNREADABLE },
        { R"({"v":1})", "ok" },
    };
    for (auto const& test : cases) {
        // Here the signed text and signature sit on the entry itself, without a "manifest" member,
        // which the verifier accepts as well.
        Json entry { { "signed", test.text }, { "signature", key.sign_hex(test.text) } };
        EXPECT_EQ(verify_error(entry, key.public_hex()), test.expected) << test.text;
    }
}

TEST(PackageSignature, StrictVerifierPassesRfc8032Vectors)
{
    // RFC 8032, 7.1, test 1 (empty message) and test 2 (one byte 0x72).
    auto check = [](char const* key_hex, char const* signature_hex, std::string_view message) {
        auto key = *hex_decode(key_hex);
        auto signature = *hex_decode(signature_hex);
        // The verifier takes fixed sizes. The copy has no bounds check and the span below assumes
        // 64 bytes, so the hex passed in must be exactly 64 and 128 digits long.
        std::array<std::uint8_t, 32> key_bytes {};
        std::ranges::copy(key, key_bytes.begin());
        EXPECT_TRUE(detail::decodes_to_edwards_point(key_bytes));
        return detail::ed25519_verify_strict(
            key_bytes, std::span<std::uint8_t const, 64>(signature.data(), 64), message);
    };
    EXPECT_TRUE(check("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
        "24655141438e7a100b",
        ""));
    // The key and signature of test 1 with another message, to show that the message takes part in
    // the result.
    EXPECT_FALSE(check("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
        "24655141438e7a100b",
        "x"));
    EXPECT_TRUE(check("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
        "eeb00d291612bb0c00",
        "\x72"));
    // The same vector through the whole check: the signature holds, the text is not JSON.
    Json entry { { "signed", "r" },
        { "signature",
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
            "302aeeb00d291612bb0c00" } };
    EXPECT_EQ(verify_error(entry, "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
        SIGNED_PAYLOAD_UNREADABLE);
}

TEST(PackageSignature, HexDecodeTrimsAndRefusesOddOrBadPairs)
{
    EXPECT_EQ(hex_decode(" 0aFf "), (std::vector<std::uint8_t> { 0x0a, 0xff }));
    // Empty input is a success holding no bytes, distinct from the empty optional that marks bad
    // hex.
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t> {});
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("0g"));
    // Two bytes, so the length is even and the refusal has to come from the digits themselves.
    EXPECT_FALSE(hex_decode("\xc3\xa9"));
}

TEST(PackageSignature, RuntimeCompatibilityAndPackageKeys)
{
    EXPECT_TRUE(runtime_api_compatible(Json::parse(R"({"runtime":{"apiVersion":"overlay-runtime-v1"}})")));
    // The runtime names v2, yet the declared minimum of v1 is enough to make the package
    // compatible.
    EXPECT_TRUE(runtime_api_compatible(Json::parse(
        R"({"runtime":{"apiVersion":"overlay-runtime-v2"},"compat":{"minRuntimeApi":"overlay-runtime-v1"}})")));
    // The version is compared untrimmed, unlike the package id and version that make up a key
    // below.
    EXPECT_FALSE(runtime_api_compatible(Json::parse(R"({"runtime":{"apiVersion":" overlay-runtime-v1"}})")));
    EXPECT_FALSE(runtime_api_compatible(Json::parse(R"({"runtime":"overlay-runtime-v1"})")));

    EXPECT_EQ(package_key(Json::parse(R"({"packageId":" neon ","version":" 1.0 "})")), "neon@1.0");
    // A version that is blank after trimming gives no key at all, rather than "neon@".
    EXPECT_EQ(package_key(Json::parse(R"({"packageId":"neon","version":"  "})")), std::nullopt);
    EXPECT_EQ(package_key(Json::parse(R"({"packageId":"neon","version":1})")), std::nullopt);

    // The key comes from the signed text without verification, else from the entry itself.
    Json from_signed { { "manifest", Json { { "signed", R"({"packageId":"a","version":"1"})" } } },
        { "packageId", "b" }, { "version", "2" } };
    // The signed text wins over the differing members beside it: a@1, not b@2.
    EXPECT_EQ(entry_package_id_version(from_signed), "a@1");
    Json unreadable { { "signed", "{not json" }, { "packageId", "b" }, { "version", "2" } };
    EXPECT_EQ(entry_package_id_version(unreadable), "b@2");
}

}
}
