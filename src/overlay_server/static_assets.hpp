#pragma once

#include "overlay_server/context.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"

#include <filesystem>
#include <optional>

namespace vanto::overlay {

inline constexpr std::string_view STATIC_OVERLAY_ASSET_PREFIX = "/api/static-overlay/asset/";

// The file of a static-overlay item, or not handled. Only regular files whose real path
// lies inside the data directory's assets or static-overlays folder are served: a saved
// dashboard state could otherwise name the local key or the database.
std::optional<OverlayResponse> serve_static_overlay_asset(OverlayContext const& context, OverlayRequest const& request);

// The canonical path of a regular file inside one of the allowed folders, or nothing.
std::optional<std::filesystem::path> confined_file(
    std::filesystem::path const& candidate, std::initializer_list<std::filesystem::path> allowed_roots);

// A regular file opened as a whole reply body, its link at the last component not followed;
// nothing when it cannot be opened. Only its size is read: the bytes go out from the file as
// the reply is written, so a large file costs no memory however many replies send it.
std::optional<FileBody> open_file_body(std::filesystem::path const& path);

Json get_local_domain_status_body(OverlayContext const& context);

}
