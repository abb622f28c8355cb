/*
 * Turns JSON values into sealed bytes and back. Both sealing functions end in encrypt_json_text
 * and both opening functions begin with open_sealed, so the byte layout is decided in one place
 * for each direction. Failures come back as results, not exceptions.
 */
#include "store/sealed_payload.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vanto::store {

namespace {
constexpr char const* INVALID_PAYLOAD = "Encrypted payload is invalid.";
}

Result<ByteString> encrypt_payload(PayloadCipher const& cipher, Json const& value)
{
    std::string text;
    try {
        text = to_compact_json(value);
    } catch (nlohmann::json::exception const& error) {
        // nlohmann's serialiser throws on strings that are not valid UTF-8; the exception stops
        // here and becomes a Json error.
        return fail(AppError::json(error.what()));
    }
    return encrypt_json_text(cipher, text);
}

Result<ByteString> encrypt_json_text(PayloadCipher const& cipher, std::string_view text)
{
    // Drawn afresh for each seal: using a GCM nonce twice under one key breaks both secrecy and
    // authentication.
    std::array<std::uint8_t, PayloadCipher::NONCE_SIZE> nonce {};
    if (!platform::random_bytes(nonce))
        return fail(AppError::crypto());
    ByteString sealed(nonce.begin(), nonce.end());
    // Room for the nonce, ciphertext and tag at once: the text "{}" needs 12 + 2 + 16 = 30 bytes.
    sealed.reserve(nonce.size() + text.size() + PayloadCipher::TAG_SIZE);
    auto plaintext = std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    if (!cipher.seal(nonce, {}, plaintext, sealed))
        return fail(AppError::crypto());
    return sealed;
}

namespace {

Result<ByteString> open_sealed(PayloadCipher const& cipher, std::span<std::uint8_t const> sealed)
{
    // first<12>() below is undefined on a shorter span. Exactly 12 bytes pass this check and leave
    // an empty remainder for the cipher to judge.
    if (sealed.size() < PayloadCipher::NONCE_SIZE)
        return fail_message(INVALID_PAYLOAD);
    auto nonce = sealed.first<PayloadCipher::NONCE_SIZE>();
    auto plaintext = cipher.open(nonce, {}, sealed.subspan(PayloadCipher::NONCE_SIZE));
    if (!plaintext)
        return fail(AppError::crypto());
    return std::move(*plaintext);
}

}

Result<Json> decrypt_payload(PayloadCipher const& cipher, std::span<std::uint8_t const> sealed)
{
    auto plaintext = TRY(open_sealed(cipher, sealed));
    auto text = std::string_view(reinterpret_cast<char const*>(plaintext.data()), plaintext.size());
    return parse_json(text);
}

Result<std::string> decrypt_json_text(PayloadCipher const& cipher, std::span<std::uint8_t const> sealed)
{
    auto plaintext = TRY(open_sealed(cipher, sealed));
    return std::string(plaintext.begin(), plaintext.end());
}

std::vector<Json> decrypt_payload_list(std::vector<ByteString> const& payloads, PayloadCipher const& cipher)
{
    std::vector<Json> values;
    values.reserve(payloads.size());
    for (auto const& payload : payloads) {
        // A skipped payload leaves no gap: if the second of three fails, two values return, so
        // positions no longer match the input.
        if (auto value = decrypt_payload(cipher, payload))
            values.push_back(std::move(*value));
    }
    return values;
}

}
