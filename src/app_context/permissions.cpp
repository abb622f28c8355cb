/*
 * Builds the permission manifests of the application and the shell's facilities, and the list of
 * grants that refers to them. A grant finds its permission by two texts, the manifest's key and
 * the permission's identifier, so both must be spelled alike in permission_manifests and
 * granted_permissions.
 */
#include "app_context/permissions.hpp"

#include "platform/shell/shell_operations.hpp"

namespace vanto {

namespace {

PermissionManifest shell_facility_manifest(std::string description, std::vector<std::string_view> const& operations)
{
    Permission permission;
    permission.identifier = "default";
    permission.description = std::move(description);
    for (auto operation : operations)
        permission.commands_allowed.emplace_back(operation);
    PermissionManifest manifest;
    // The same "default" must serve as identifier, default name and map key, as the grants name it
    // too.
    manifest.default_permission = "default";
    manifest.permissions.emplace("default", std::move(permission));
    return manifest;
}

}

PermissionManifest application_permission_manifest()
{
    Permission permission;
    permission.identifier = std::string(APP_COMMAND_PERMISSION);
    for (auto command : APP_COMMANDS)
        permission.commands_allowed.emplace_back(command);
    PermissionManifest manifest;
    // std::move only casts here: the map's pair copies the key before its second member takes the
    // permission's contents.
    manifest.permissions.emplace(permission.identifier, std::move(permission));
    return manifest;
}

PermissionManifests permission_manifests()
{
    PermissionManifests manifests;
    manifests.emplace(std::string(APP_MANIFEST_KEY), application_permission_manifest());
    manifests.emplace("shell:app",
        shell_facility_manifest("Report the application's name, version and identifier.",
            { SHELL_APP_NAME, SHELL_APP_VERSION, SHELL_APP_IDENTIFIER }));
    manifests.emplace("shell:event",
        shell_facility_manifest(
            "Listen for events that native code sends to the pages.", { SHELL_EVENT_LISTEN, SHELL_EVENT_UNLISTEN }));
    manifests.emplace("shell:process",
        shell_facility_manifest("Open an http or https address in the default browser.", { SHELL_PROCESS_OPEN }));
    return manifests;
}

// A permission added to a manifest is not granted until it is listed here as well.
std::vector<PermissionReference> granted_permissions()
{
    return {
        { std::string(APP_MANIFEST_KEY), std::string(APP_COMMAND_PERMISSION) },
        { "shell:event", "default" },
        { "shell:app", "default" },
        { "shell:process", "default" },
    };
}

}
