#pragma once

#include "cloud/cloud_context.hpp"
#include "cloud/cloud_response.hpp"

#include <string>
#include <string_view>

namespace vanto::cloud {

inline constexpr char const* TOKEN_NOT_FOUND = "Session token overlay package tidak ditemukan.";
inline constexpr char const* TOKEN_EXPIRED = "Session token overlay package sudah kedaluwarsa.";
inline constexpr char const* PACKAGE_NOT_INSTALLED = "Overlay package belum terpasang.";

// The PackageRuntimeConfig reply of GET /api/overlay-packages/session for a token, or 403.
CloudResponse package_runtime_config(CloudContext const& context, std::string_view raw_query);

// The configuration with "templateId" set to the trimmed theme, when both allow it.
Json apply_template_id(Json config, std::string_view theme_id);

// The WelcomeCardTemplate of a configuration.
Json render_welcome_card(Json const& config);

}
