#pragma once

#include "cloud/cloud_context.hpp"
#include "cloud/cloud_response.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::cloud {

inline constexpr char const* PACKAGE_TOKENS_NAMESPACE = "overlay_package_tokens";

// The Content-Security-Policy of every HTML file of a package.
std::string package_asset_policy(CloudSettings const& settings);

// An installed package's file from its version folder, or nothing when the route does
// not answer (not installed, missing file); 400 "unsafe-path" for a path that could leave
// the folder.
std::optional<CloudResponse> serve_package_asset(CloudContext const& context, CloudRequest const& request);

// Whether the query's "token" names a preview session of exactly this package version.
bool is_preview_token(
    store::StoreRef store, std::string_view raw_query, std::string_view package_id, std::string_view version);

// The HTML with a script before its first "</head>" (else at the front) that answers the
// live joins route with an empty list; non-UTF-8 bodies come back unchanged.
std::string inject_fetch_stub(std::string body);

// Bytes first..last, both included; callers keep last < size and first <= last.
std::string slice_inclusive_range(std::string_view bytes, std::uint64_t first, std::uint64_t last);

// The content type of a file by its lower-cased suffix.
std::string package_mime_for_path(std::string_view path);

}
