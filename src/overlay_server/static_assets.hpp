#pragma once

#include "overlay_server/context.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"

#include <filesystem>
#include <optional>

namespace vanto::overlay {

// The file of a static-overlay item, or not handled. Only regular files below the data
// directory's assets or static-overlays folder, reached there without any link, are served: a
// saved dashboard state could otherwise name the local key or the database.
std::optional<OverlayResponse> serve_static_overlay_asset(OverlayContext const& context, OverlayRequest const& request);

// Why no file was opened to be served: no regular file lies below the root by that name (it
// is missing, a link is on the way, or it is a FIFO, a device or a folder), or the process
// lacked the descriptors or memory to open one, which passes.
enum class FileRefusal { Absent, Busy };

// The regular file at `relative` below `root`, opened as a whole reply body without following
// any link below the root and checked on its descriptor. Only its size is read: the bytes go
// out from the file as the reply is written, so a large file costs no memory however many
// replies send it.
Expected<FileBody, FileRefusal> open_file_body(
    std::filesystem::path const& root, std::filesystem::path const& relative);

// The reply to a file route that opened nothing: none for an absent file, so that the
// connection answers 404 "asset-not-found", and the busy 503 for a shortage.
std::optional<OverlayResponse> refused_file_reply(FileRefusal refusal);

Json get_local_domain_status_body(OverlayContext const& context);

}
