/*
 * Rewrites saved overlay settings whose theme or animation refers to a package that is not
 * installed. The entry point walks two namespaces, each with a repair function that finds the
 * overlay objects inside an entry and hands them to one shared routine, which edits their text
 * members in place. The boolean that comes back up decides whether the entry is rewritten and
 * counted. A repair may run twice for one entry, on the listed copy and on the stored value, so it
 * must depend only on the value and the installed set.
 */
#include "cloud/remote_themes.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "store/kv_store.hpp"

#include <array>
#include <utility>

namespace vanto::cloud {

namespace {

// None of these names carries a remote prefix, so a repaired value is not matched again on a later
// pass.
constexpr char const* FLICKER_ANIMATION = "random-flicker-pop";
constexpr char const* FALLBACK_ANIMATION = "floating-animation-horizontal";
constexpr char const* FALLBACK_TEMPLATE = "glass";

// The fallback id picks the default theme when the overlay object has no "id" text of its own.
struct OverlaySlot {
    char const* key;
    char const* fallback_id;
};

// The named overlay slots of a saved dashboard state, after "joinOverlay" and "overlays".
constexpr std::array<OverlaySlot, 7> NAMED_SLOTS { {
    { "followerAlertOverlay", "follower-alert-main" },
    { "giftAlertOverlay", "gift-alert-main" },
    { "likeAlertOverlay", "like-alert-main" },
    { "likeOverlay", "like-overlay" },
    { "brandingFocusOverlay", "branding-focus" },
    { "viewerStatusOverlay", "viewer-status" },
    { "leaderboardOverlay", "leaderboard" },
} };

// The id decides first, then the members present. For example "like-overlay" is not in the table,
// so it gets "glow-heart" if the overlay has "milestones"; with neither that nor both message
// members it gets "glass".
std::string default_theme(std::optional<std::string> const& id, Json const& overlay)
{
    static constexpr std::array<std::pair<char const*, char const*>, 5> BY_ID { {
        { "join-main", "glass" },
        { "chat-highlight", "minimalist-white-highlight" },
        { "gift-alert-main", "premium-neon-banner" },
        { "like-alert-main", "glow-heart" },
        { "follower-alert-main", "minimal-purple" },
    } };
    if (id) {
        for (auto const& [known, theme] : BY_ID) {
            if (*id == known)
                return theme;
        }
    }
    if (overlay.is_object() && overlay.contains("milestones"))
        return "glow-heart";
    if (overlay.is_object() && overlay.contains("displaySeconds") && overlay.contains("messageText"))
        return "minimal-purple";
    return "glass";
}

// Replaces the text of an existing member with what `replacement` answers for it, if anything.
template<class Replacement> bool replace_text(Json& overlay, char const* key, Replacement const& replacement)
{
    auto found = overlay.find(key);
    if (found == overlay.end() || !found->is_string())
        return false;
    std::optional<std::string> value = replacement(found->get_ref<std::string const&>());
    if (!value)
        return false;
    *found = std::move(*value);
    return true;
}

bool repair_app_state(Json& state, InstalledPackageKeys const& installed)
{
    if (!state.is_object())
        return false;
    // Results are gathered with |= because it always evaluates its right side; a short-circuiting
    // || would skip the remaining overlays after the first change.
    bool changed = false;
    if (auto found = state.find("joinOverlay"); found != state.end())
        changed |= remote_theme_overrides(*found, installed, "join-main");
    if (auto found = state.find("overlays"); found != state.end() && found->is_array()) {
        for (auto& overlay : *found)
            changed |= remote_theme_overrides(overlay, installed, std::nullopt);
    }
    for (auto const& slot : NAMED_SLOTS) {
        if (auto found = state.find(slot.key); found != state.end())
            changed |= remote_theme_overrides(*found, installed, std::string(slot.fallback_id));
    }
    return changed;
}

// Here the overlay sits under "config" while its id sits beside it, so "overlayId" is passed down
// as the fallback.
bool repair_overlay_config(Json& entry, InstalledPackageKeys const& installed)
{
    if (!entry.is_object())
        return false;
    auto config = entry.find("config");
    if (config == entry.end())
        return false;
    return remote_theme_overrides(*config, installed, string_member_if_string(entry, "overlayId"));
}

// Walks one namespace. An entry that the listing shows in need of repair is repaired again
// on its current stored value under the database lock: the listing may be stale by then.
template<class Repair>
Result<void> repair_namespace(
    store::StoreRef store, std::string_view name_space, Repair const& repair, std::size_t& count)
{
    auto entries = TRY(store::kv_list_namespace(store, name_space));
    for (auto& [key, value] : entries) {
        // This call edits only the listed copy, which is then dropped; it serves as a cheap test
        // that spares untouched entries an update. An error ends the walk, and entries already
        // updated are not rolled back here.
        if (!repair(value))
            continue;
        if (TRY(store::kv_update(store, name_space, key, repair)))
            ++count;
    }
    return {};
}

}

// The prefix must match exactly, but the animation name may appear anywhere in the text and in any
// ASCII case, with or without a version.
bool is_remote_flicker_animation(std::string_view text)
{
    return text.starts_with(REMOTE_ANIMATION_PREFIX)
        && to_ascii_lowercase(text).find(FLICKER_ANIMATION) != std::string::npos;
}

bool is_missing_package_ref(std::string_view text, std::string_view prefix, InstalledPackageKeys const& installed)
{
    if (!text.starts_with(prefix))
        return false;
    auto rest = text.substr(prefix.size());
    auto at = rest.find('@');
    if (at == std::string_view::npos)
        return false;
    auto id = trim_white_space(rest.substr(0, at));
    auto version = trim_white_space(rest.substr(at + 1));
    if (id.empty() || version.empty())
        return false;
    // The set is keyed by std::string without a transparent hash, so the lookup needs an owned
    // string.
    std::string key;
    key.reserve(id.size() + 1 + version.size());
    key.append(id).append("@").append(version);
    return !installed.contains(key);
}

bool remote_theme_overrides(
    Json& overlay, InstalledPackageKeys const& installed, std::optional<std::string> const& fallback_id)
{
    auto id = string_member_if_string(overlay, "id");
    if (!id)
        id = fallback_id;
    if (!overlay.is_object() || overlay.empty())
        return false;
    auto animation = [&](std::string const& text) -> std::optional<std::string> {
        // Tested before the package lookup, so a flicker reference is replaced even when its
        // package is installed.
        if (is_remote_flicker_animation(text))
            return FLICKER_ANIMATION;
        if (is_missing_package_ref(text, REMOTE_ANIMATION_PREFIX, installed))
            return FALLBACK_ANIMATION;
        return std::nullopt;
    };
    // The inner lambda owns its fallback text because the parameter is gone by the time the lambda
    // runs; the installed set is only borrowed.
    auto theme = [&](std::string fallback) {
        return [&installed, fallback = std::move(fallback)](std::string const& text) -> std::optional<std::string> {
            if (is_missing_package_ref(text, REMOTE_THEME_PREFIX, installed))
                return fallback;
            return std::nullopt;
        };
    };
    bool changed = replace_text(overlay, "animation", animation);
    changed |= replace_text(overlay, "joinAnimation", animation);
    changed |= replace_text(overlay, "templateId", theme(FALLBACK_TEMPLATE));
    changed |= replace_text(overlay, "themeId", theme(default_theme(id, overlay)));
    return changed;
}

Result<std::size_t> apply_remote_themes(
    store::StoreRef store, InstalledPackageKeys const& installed, SavedOverlayNamespaces namespaces)
{
    std::size_t count = 0;
    auto state = [&installed](Json& value) { return repair_app_state(value, installed); };
    auto config = [&installed](Json& value) { return repair_overlay_config(value, installed); };
    // Both walks add to one count. If the first fails, the second does not run and the error
    // replaces the count.
    TRY(repair_namespace(store, namespaces.app_state, state, count));
    TRY(repair_namespace(store, namespaces.overlay_config, config, count));
    return count;
}

}
