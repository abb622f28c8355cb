#include "overlay_server/static_assets.hpp"

#include "common/file_descriptor.hpp"
#include "common/url.hpp"
#include "overlay_server/detail/answering.hpp"
#include "platform/process_limits.hpp"

#include <fmt/format.h>

namespace vanto::overlay {

namespace {

constexpr std::uintmax_t MAX_STATIC_ASSET_BYTES = 64u * 1024 * 1024;

// The part of `path` below `root`, both spelled out without "." or ".."; nothing when the path
// does not lie below the root. Spelling is enough here: the file is then opened below the root
// without following any link, so the place its name spells is the place it is.
std::optional<std::filesystem::path> part_below(std::filesystem::path const& path, std::filesystem::path const& root)
{
    auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative == "." || relative.is_absolute() || *relative.begin() == "..")
        return std::nullopt;
    return relative;
}

}

Expected<FileBody, FileRefusal> open_file_body(std::filesystem::path const& root, std::filesystem::path const& relative)
{
    auto opened = open_regular_file_beneath(root, relative);
    if (!opened) {
        return std::unexpected(short_of_resources(opened.error()) ? FileRefusal::Busy : FileRefusal::Absent);
    }
    return FileBody { .file = std::move(opened->file), .offset = 0, .length = opened->size };
}

std::optional<OverlayResponse> refused_file_reply(FileRefusal refusal)
{
    if (refusal == FileRefusal::Busy)
        return detail::overlay_busy_reply();
    return std::nullopt;
}

std::optional<OverlayResponse> serve_static_overlay_asset(OverlayContext const& context, OverlayRequest const& request)
{
    if (!request.path.starts_with(STATIC_OVERLAY_ASSET_PREFIX))
        return std::nullopt;
    auto item_id = request.path.substr(STATIC_OVERLAY_ASSET_PREFIX.size());
    auto sid = query_text_parameter(request.query, "sid").value_or("default");
    if (!context.services.shell.load_app_state)
        return std::nullopt;
    auto state = context.services.shell.load_app_state(sid);
    if (!state || !state->is_object())
        return std::nullopt;
    auto overlay = state->find("staticOverlay");
    if (overlay == state->end() || !overlay->is_object())
        return std::nullopt;
    auto items = overlay->find("items");
    if (items == overlay->end() || !items->is_array())
        return std::nullopt;
    for (auto const& item : *items) {
        if (!item.is_object())
            continue;
        auto id = item.find("id");
        auto source = item.find("sourcePath");
        if (id == item.end() || !id->is_string() || id->get_ref<std::string const&>() != item_id)
            continue;
        if (source == item.end() || !source->is_string())
            continue;
        auto const& source_path = source->get_ref<std::string const&>();
        if (source_path.empty() || source_path.find('\0') != std::string::npos)
            return std::nullopt;
        std::optional<Expected<FileBody, FileRefusal>> file;
        for (auto const& root : { context.data_dir / "assets", context.data_dir / "static-overlays" }) {
            if (auto relative = part_below(source_path, root)) {
                file = open_file_body(root, *relative);
                break;
            }
        }
        if (!file)
            return std::nullopt;
        if (!*file)
            return refused_file_reply(file->error());
        if ((*file)->length > MAX_STATIC_ASSET_BYTES)
            return std::nullopt;
        OverlayResponse response;
        response.content_type = mime_for_path(source_path);
        response.file_body = std::make_shared<FileBody const>(std::move(**file));
        response.reason = "OK";
        response.status = 200;
        return response;
    }
    return std::nullopt;
}

Json get_local_domain_status_body(OverlayContext const& context)
{
    bool active = false;
    std::string last_error = OVERLAY_SERVER_STATE_LOCK_FAILED;
    if (context.state.overlay_server_status) {
        if (auto status = context.state.overlay_server_status->lock()) {
            active = (*status)->running;
            last_error = (*status)->last_error;
        }
    }
    return Json {
        { "active", active },
        { "domain", LOCAL_OVERLAY_HOST },
        { "fallbackOrigin", fmt::format("http://127.0.0.1:{}", context.port) },
        { "lastError", last_error },
        { "origin", fmt::format("http://{}:{}", LOCAL_OVERLAY_HOST, context.port) },
        { "port", context.port },
    };
}

}
