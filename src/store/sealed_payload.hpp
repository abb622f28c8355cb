#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "platform/aes_gcm.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::store {

using ByteString = std::vector<std::uint8_t>;

// The 32-byte local key that seals every stored JSON value.
using LocalKey = std::array<std::uint8_t, 32>;

// AES-256-GCM keyed with the local key; built once at set-up and used without a lock.
using PayloadCipher = platform::Aes256Gcm;

// Seals a JSON value: 12-byte random nonce, then the AES-256-GCM ciphertext of the value's
// compact JSON text, then the 16-byte tag. Always 28 bytes longer than the text.
Result<ByteString> encrypt_payload(PayloadCipher const& cipher, Json const& value);

// Seals a value that the caller has already written as compact JSON text, in the same form.
Result<ByteString> encrypt_json_text(PayloadCipher const& cipher, std::string_view compact_json);

// Opens a sealed value: Message "Encrypted payload is invalid." under 12 bytes, Crypto when
// authentication fails, Json when the opened text is not JSON.
Result<Json> decrypt_payload(PayloadCipher const& cipher, std::span<std::uint8_t const> sealed);

// Opens a sealed value to its JSON text, unparsed, for a reader that only looks through it.
// Fails as decrypt_payload does, except that the text is not checked to be JSON.
Result<std::string> decrypt_json_text(PayloadCipher const& cipher, std::span<std::uint8_t const> sealed);

// Opens every payload in order; one that fails to open or parse is left out.
std::vector<Json> decrypt_payload_list(std::vector<ByteString> const& payloads, PayloadCipher const& cipher);

}
