#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vanto::cloud {

inline constexpr char const* REMOTE_THEME_PREFIX = "remote-theme:";
inline constexpr char const* REMOTE_ANIMATION_PREFIX = "remote-animation:";

// "<packageId>@<version>" of every package the last sync kept.
using InstalledPackageKeys = std::unordered_set<std::string>;

// Where the saved overlay settings live. The namespaces belong to the dashboard and the
// overlay server; the shell names them.
struct SavedOverlayNamespaces {
    std::string_view app_state;
    std::string_view overlay_config;
};

// A "remote-animation:" reference whose text names the built-in flicker animation.
bool is_remote_flicker_animation(std::string_view text);

// A well-formed reference with `prefix` whose package key is not installed. A text without
// the prefix, without "@" after it or with a blank half is no reference at all.
bool is_missing_package_ref(std::string_view text, std::string_view prefix, InstalledPackageKeys const& installed);

// Puts built-in themes and animations in place of references to packages that are gone in
// one overlay object; only existing keys change. Answers whether anything changed.
bool remote_theme_overrides(
    Json& overlay, InstalledPackageKeys const& installed, std::optional<std::string> const& fallback_id);

// Repairs every saved dashboard state and overlay configuration that refers to a package
// that is not installed; answers how many entries were rewritten. Each entry is re-read and
// rewritten under one hold of the database lock, so a save made while the walk runs is
// repaired or kept, never overwritten by the older copy.
Result<std::size_t> apply_remote_themes(
    store::StoreRef store, InstalledPackageKeys const& installed, SavedOverlayNamespaces namespaces);

}
