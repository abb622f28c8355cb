#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vanto::cloud::detail {

// Whether 32 bytes are the encoding of a point on edwards25519 as RFC 8032 (5.1.3) decodes
// it: y below p, (y² − 1)/(d·y² + 1) a square, and no sign bit on x = 0. Small-order points
// do decode; refusing them is the signature check's job.
bool decodes_to_edwards_point(std::array<std::uint8_t, 32> const& encoded);

// Ed25519 verification in its strict form: S below the group order, neither R nor the key
// of small order, R recomputed and compared byte for byte.
bool ed25519_verify_strict(std::array<std::uint8_t, 32> const& public_key, std::span<std::uint8_t const, 64> signature,
    std::string_view message);

}
