#pragma once

#include "common/json.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// One named permission of a manifest: the commands it allows or denies.
struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<Json> scope_allowed;
    std::optional<Json> scope_denied;
    std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

// The permissions of one party (the application, or one facility of the shell).
struct PermissionManifest {
    std::optional<std::string> default_permission;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<Json> global_scope_schema;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

// The key under which the application's own manifest stands beside the shell's.
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";
inline constexpr std::string_view APP_COMMAND_PERMISSION = "vanto-desktop-commands";

// The application's native commands, in the permission's stored order.
inline constexpr std::array<std::string_view, 35> APP_COMMANDS = {
    "get_app_state",
    "save_app_state",
    "patch_app_state",
    "get_app_state_kept",
    "get_preference",
    "set_preference",
    "delete_preference",
    "get_settings_status",
    "upload_asset",
    "begin_asset_upload",
    "send_asset_piece",
    "cancel_asset_upload",
    "connect_tiktok",
    "disconnect_tiktok",
    "get_tiktok_status",
    "get_tiktok_messages",
    "get_tiktok_joins",
    "push_tiktok_test_event",
    "clear_tiktok_messages",
    "highlight_tiktok_message",
    "record_live_event",
    "get_live_stats",
    "check_app_update",
    "sync_remote_config",
    "get_theme_catalog",
    "sync_overlay_packages",
    "get_overlay_package_catalog",
    "uninstall_overlay_package",
    "get_local_domain_status",
    "open_external_url",
    "play_notif_sound",
    "open_dock_control",
    "simulate_tiktok_hotkey",
    "notify_dashboard_ready",
    "notify_dashboard_heartbeat",
};

// A permission granted to the windows: manifest key and permission identifier.
struct PermissionReference {
    std::string manifest;
    std::string permission;
};

// The application's manifest with its one permission "vanto-desktop-commands".
PermissionManifest application_permission_manifest();

// The application's manifest under APP_MANIFEST_KEY and the manifests of the shell's
// facilities that pages may use: events ("shell:event"), application facts ("shell:app") and
// opening an address ("shell:process"), each with a "default" permission.
PermissionManifests permission_manifests();

// What the windows are granted: the application's commands and the three shell defaults.
std::vector<PermissionReference> granted_permissions();

}
