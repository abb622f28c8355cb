#pragma once

#include "cloud/cloud_context.hpp"
#include "cloud/cloud_response.hpp"

#include <optional>
#include <string>

namespace vanto::cloud {

inline constexpr std::int64_t PACKAGE_TOKEN_LIFETIME_MS = 600'000;

// The Content-Security-Policy of the package host page.
std::string package_page_policy(CloudSettings const& settings);

// The host page of GET /overlay/package/<packageId>: a sandboxed frame on the package's
// entry page and the script that hands it its runtime configuration. Nothing for a path
// outside /overlay/package/.
std::optional<CloudResponse> serve_package_page(CloudContext const& context, CloudRequest const& request);

}
