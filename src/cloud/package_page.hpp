#pragma once

#include "cloud/cloud_context.hpp"
#include "cloud/cloud_response.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vanto::cloud {

inline constexpr std::int64_t PACKAGE_TOKEN_LIFETIME_MS = 600'000;
// Any page, even an image tag on a foreign site, can load the package page, and every load
// stores a token record. These bound what such loads can make the database hold: each text
// the record keeps from the query, and how many unexpired records exist (the oldest go
// first). Ids and names of sessions, overlays and themes are far shorter.
inline constexpr std::size_t PACKAGE_TOKEN_TEXT_MAX_BYTES = 256;
inline constexpr std::size_t PACKAGE_TOKENS_MAX = 256;
inline constexpr char const* PACKAGE_PARAM_TOO_LONG = "overlay-package-param-too-long";

// The Content-Security-Policy of the package host page.
std::string package_page_policy(CloudSettings const& settings);

// The host page of GET /overlay/package/<packageId>: a sandboxed frame on the package's
// entry page and the script that hands it its runtime configuration. Nothing for a path
// outside /overlay/package/. A sid, cfg, overlayId or theme longer than
// PACKAGE_TOKEN_TEXT_MAX_BYTES is refused with 400; expired and surplus token records are
// removed before each new one is stored.
std::optional<CloudResponse> serve_package_page(CloudContext const& context, CloudRequest const& request);

}
