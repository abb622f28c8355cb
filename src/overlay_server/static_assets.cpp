#include "overlay_server/static_assets.hpp"

#include "common/file_descriptor.hpp"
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
// once, however many wait for it; by the route itself where no server answers.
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

// The end of the JSON string that starts at `at` (its opening quote), just past its closing
// quote; nothing when it has none.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at)
{
    for (auto next = at + 1;;) {
        auto const found = text.find_first_of("\"\\", next);
        if (found == std::string_view::npos)
            return std::nullopt;
        if (text[found] == '"')
            return found + 1;
        next = found + 2;
    }
}

// The end of the JSON value that starts at `at`, told from its brackets and strings alone.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return std::nullopt;
    if (text[at] == '"')
        return string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        auto const end = text.find_first_of(",}] \t\r\n", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    std::size_t depth = 0;
    for (auto next = at; next < text.size();) {
        auto const c = text[next];
        if (c == '"') {
            auto const after = string_end(text, next);
            if (!after)
                return std::nullopt;
            next = *after;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        if ((c == '}' || c == ']') && --depth == 0)
            return next + 1;
        ++next;
    }
    return std::nullopt;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t after_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_json_space(text[at]))
        ++at;
    return at;
}

// Whether the JSON string `quoted` (quotes included) says `name`.
bool says(std::string_view quoted, std::string_view name)
{
    auto const inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
        return inner == name;
    auto const decoded = Json::parse(quoted, nullptr, false);
    return decoded.is_string() && decoded.get_ref<std::string const&>() == name;
}

// The text of the value of the document's member `name` (the last, when it is named twice, as a
// parse of the whole reads it), found by its brackets and strings without reading what the
// other members hold: a document of many small records builds to many times its size, and parsing
// even without building costs more than the item's file. Nothing when the document is no object
// or has no such member.
std::optional<std::string_view> member_text(std::string_view document, std::string_view name)
{
    auto at = after_space(document, 0);
    if (at >= document.size() || document[at] != '{')
        return std::nullopt;
    std::optional<std::string_view> found;
    at = after_space(document, at + 1);
    if (at < document.size() && document[at] == '}')
        return std::nullopt;
    while (at < document.size() && document[at] == '"') {
        auto const key_end = string_end(document, at);
        if (!key_end)
            return std::nullopt;
        auto const key = document.substr(at, *key_end - at);
        at = after_space(document, *key_end);
        if (at >= document.size() || document[at] != ':')
            return std::nullopt;
        auto const value_at = after_space(document, at + 1);
        auto const end = value_end(document, value_at);
        if (!end)
            return std::nullopt;
        if (says(key, name))
            found = document.substr(value_at, *end - value_at);
        at = after_space(document, *end);
        if (at < document.size() && document[at] == '}')
            return found;
        if (at >= document.size() || document[at] != ',')
            return std::nullopt;
        at = after_space(document, at + 1);
    }
    return std::nullopt;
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
    auto const overlay = member_text(document, "staticOverlay");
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
