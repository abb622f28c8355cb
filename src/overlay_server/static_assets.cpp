#include "overlay_server/static_assets.hpp"

#include "common/url.hpp"

#include <fmt/format.h>

namespace vanto::overlay {

namespace {

constexpr std::uintmax_t MAX_STATIC_ASSET_BYTES = 64u * 1024 * 1024;

bool lies_inside(std::filesystem::path const& path, std::filesystem::path const& root)
{
    auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute() && relative != ".";
}

}

std::optional<std::filesystem::path> confined_file(
    std::filesystem::path const& candidate, std::initializer_list<std::filesystem::path> allowed_roots)
{
    auto const& text = candidate.native();
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::nullopt;
    std::error_code error;
    auto real = std::filesystem::canonical(candidate, error);
    if (error || !std::filesystem::is_regular_file(real, error) || error)
        return std::nullopt;
    for (auto const& root : allowed_roots) {
        auto real_root = std::filesystem::canonical(root, error);
        if (!error && lies_inside(real, real_root))
            return real;
    }
    return std::nullopt;
}

std::optional<FileBody> open_file_body(std::filesystem::path const& path)
{
    auto opened = open_regular_file(path);
    if (!opened)
        return std::nullopt;
    return FileBody { .file = std::move(opened->file), .offset = 0, .length = opened->size };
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
        auto real = confined_file(source_path, { context.data_dir / "assets", context.data_dir / "static-overlays" });
        if (!real)
            return std::nullopt;
        auto file = open_file_body(*real);
        if (!file || file->length > MAX_STATIC_ASSET_BYTES)
            return std::nullopt;
        OverlayResponse response;
        response.content_type = mime_for_path(source_path);
        response.file_body = std::make_shared<FileBody const>(std::move(*file));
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
