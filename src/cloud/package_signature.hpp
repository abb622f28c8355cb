#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::cloud {

inline constexpr char const* PUBLIC_KEY_MISSING = "Public key overlay package belum dikonfigurasi.";
inline constexpr char const* SIGNED_PAYLOAD_MISSING = "Overlay package tidak memiliki signed payload.";
inline constexpr char const* SIGNATURE_MISSING = "Overlay package tidak memiliki signature.";
inline constexpr char const* SIGNATURE_ALG_UNSUPPORTED = "Algoritma signature overlay package tidak didukung.";
inline constexpr char const* PUBLIC_KEY_INVALID = "Public key overlay package tidak valid.";
inline constexpr char const* SIGNATURE_INVALID = "Signature overlay package tidak valid.";
inline constexpr char const* SIGNED_PAYLOAD_UNREADABLE = "Signed payload overlay package tidak bisa dibaca.";
inline constexpr char const* PACKAGE_FORMAT_UNKNOWN = "Versi overlay package tidak dikenal.";
inline constexpr char const* RUNTIME_INCOMPATIBLE = "Runtime API overlay package tidak kompatibel.";

// The envelope of a catalogue entry: its "manifest" member when it has one, else itself.
Json const& package_envelope(Json const& entry);

// Checks the entry's envelope against the publisher's key (hexadecimal text) and answers
// the signed payload (the manifest), or the first failing step's message.
Result<Json> verify_package_signature(Json const& entry, std::string_view public_key_hex);

// Trimmed hexadecimal text (either case) to bytes; nothing for an odd length or a bad pair.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

bool runtime_api_compatible(Json const& payload);

// "<packageId>@<version>", both trimmed, when both are non-blank strings.
std::optional<std::string> package_key(Json const& value);

// The key from the envelope's "signed" text read without verification, else the entry's own.
std::optional<std::string> entry_package_id_version(Json const& entry);

}
