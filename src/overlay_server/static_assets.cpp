#include "overlay_server/static_assets.hpp"

#include "common/file_descriptor.hpp"
#include "common/json_scan.hpp"
#include "common/url.hpp"
#include "overlay_server/detail/answering.hpp"
#include "overlay_server/router.hpp"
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

// The session's dashboard document as a read of it (GET /api/state) is answered: by the server,
// the reply shared with the other readers of the document and charged to the readers' share
// once, however many wait for it. Where no server answers, the route table fails it: no read of
// a stored document passes without its charge.
OverlayResponse dashboard_reply(OverlayContext const& context, OverlayRequest const& request)
{
    OverlayRequest read = request;
    read.method = "GET";
    set_origin_form_target(read, request.query.empty() ? "/api/state" : fmt::format("/api/state?{}", request.query));
    if (context.stored_document_reply)
        return context.stored_document_reply(read);
    auto outcome = overlay_router(context, read);
    if (outcome.response)
        return std::move(*outcome.response);
    return error_reply(500, outcome.failure.value_or(""));
}

// Where a static overlay's item lies: the "sourcePath" of the first of its "items" whose "id" is
// `item_id` and which names one, read from the text of the "staticOverlay" object without
// building it.
class StaticOverlaySource final : public nlohmann::json_sax<Json> {
public:
    explicit StaticOverlaySource(std::string_view item_id)
        : m_item_id(item_id)
    {
    }

    std::optional<std::string> take() { return std::move(m_found); }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, string_t const&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override
    {
        if (m_depth == ITEM_DEPTH && m_in_item) {
            if (m_key == Key::Id)
                m_id = text;
            if (m_key == Key::SourcePath)
                m_source = text;
        }
        return value();
    }
    bool key(string_t& name) override
    {
        m_key = Key::Other;
        // A member named twice counts as written last, as a parse of the whole reads it.
        if (m_depth == OVERLAY_DEPTH && name == "items") {
            m_key = Key::Items;
            m_found.reset();
        } else if (m_depth == ITEM_DEPTH && m_in_item && name == "id") {
            m_key = Key::Id;
            m_id.reset();
        } else if (m_depth == ITEM_DEPTH && m_in_item && name == "sourcePath") {
            m_key = Key::SourcePath;
            m_source.reset();
        }
        return true;
    }
    bool start_object(std::size_t) override
    {
        ++m_depth;
        if (m_depth == ITEM_DEPTH && m_in_items) {
            m_in_item = true;
            m_id.reset();
            m_source.reset();
        }
        m_key = Key::Other;
        return true;
    }
    bool end_object() override
    {
        if (m_depth == ITEM_DEPTH && m_in_item) {
            m_in_item = false;
            if (!m_found && m_id == m_item_id && m_source)
                m_found = std::move(m_source);
        }
        --m_depth;
        return value();
    }
    bool start_array(std::size_t) override
    {
        ++m_depth;
        if (m_depth == ITEMS_DEPTH && m_key == Key::Items)
            m_in_items = true;
        m_key = Key::Other;
        return true;
    }
    bool end_array() override
    {
        if (m_depth == ITEMS_DEPTH)
            m_in_items = false;
        --m_depth;
        return value();
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override
    {
        m_found.reset();
        return false;
    }

private:
    // The depth of the values in question once their container has started: the "staticOverlay"
    // object's members, the "items" array's values and each item's members.
    static constexpr int OVERLAY_DEPTH = 1;
    static constexpr int ITEMS_DEPTH = 2;
    static constexpr int ITEM_DEPTH = 3;
    enum class Key : std::uint8_t { Other, Items, Id, SourcePath };

    // A value has ended: the member it was the value of is over.
    bool value()
    {
        m_key = Key::Other;
        return true;
    }

    std::string_view m_item_id;
    int m_depth = 0;
    Key m_key = Key::Other;
    bool m_in_items = false;
    bool m_in_item = false;
    std::optional<std::string> m_id;
    std::optional<std::string> m_source;
    std::optional<std::string> m_found;
};

std::optional<std::string> static_overlay_source(std::string_view document, std::string_view item_id)
{
    auto const overlay = json_member_text(document, "staticOverlay");
    if (!overlay || !overlay->starts_with('{'))
        return std::nullopt;
    StaticOverlaySource source(item_id);
    if (!Json::sax_parse(*overlay, &source))
        return std::nullopt;
    return source.take();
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
    if (!context.services.shell.load_app_state && !context.services.shell.load_app_state_text)
        return std::nullopt;
    auto document = dashboard_reply(context, request);
    if (document.status == 503)
        return document;
    if (document.status != 200)
        return std::nullopt;
    auto item_id = std::string_view(request.path).substr(STATIC_OVERLAY_ASSET_PREFIX.size());
    auto source = static_overlay_source(document.shared_body ? *document.shared_body : document.body, item_id);
    if (!source || source->empty() || source->find('\0') != std::string::npos)
        return std::nullopt;
    std::optional<Expected<FileBody, FileRefusal>> file;
    for (auto const& root : { context.data_dir / "assets", context.data_dir / "static-overlays" }) {
        if (auto relative = part_below(*source, root)) {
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
    response.content_type = mime_for_path(*source);
    response.file_body = std::make_shared<FileBody const>(std::move(**file));
    response.reason = "OK";
    response.status = 200;
    return response;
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
