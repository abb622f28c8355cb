/*
 * Answers requests for files of installed overlay packages. The route is split into package,
 * version and file, the installed record supplies the entry page, and the file is opened beneath
 * the version folder. HTML gets a content policy, and a page asked for with a valid preview token
 * is also read into memory and given a script; other files are passed on as open descriptors. A
 * missing package or file gives no answer, so that the caller decides what to reply.
 */
#include "cloud/package_assets.hpp"

#include "cloud/detail/files.hpp"
#include "cloud/package_install.hpp"
#include "cloud/package_manifest.hpp"
#include "cloud/package_sync.hpp"
#include "common/file_descriptor.hpp"
#include "common/http_contract.hpp"
#include "common/json.hpp"
#include "common/mime_type.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/process_limits.hpp"
#include "store/kv_store.hpp"

#include <fmt/format.h>

namespace vanto::cloud {

namespace {

// Wraps the page's own fetch. One pathname gets a ready-made empty answer, everything else goes to
// the original function, and so does input whose URL cannot be parsed, because the error is
// swallowed.
constexpr std::string_view FETCH_STUB
    = "<script>\n"
      "(() => { const pageFetch = window.fetch.bind(window); "
      "window.fetch = (input, init) => { try { "
      "const url = new URL(typeof input === 'string' ? input : input.url, window.location.href); "
      "if (url.pathname === '/api/tiktok/joins') { "
      "return Promise.resolve(new Response(JSON.stringify({ latestSeq: 0, joins: [] }), "
      "{ status: 200, headers: { 'content-type': 'application/json' } })); } "
      "} catch (error) {} return pageFetch(input, init); }; })()\n"
      "</script>\n";

}

std::string package_asset_policy(CloudSettings const& settings)
{
    // The port, {0}, is used twice: pages may connect to their own origin and to the overlay port
    // under the loopback address or the configured host name.
    return fmt::format(
        "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' http: https: data: blob:; font-src 'self' data:; "
        "media-src 'self' http: https: data: blob:; connect-src 'self' http://127.0.0.1:{0} http://{1}:{0};",
        settings.overlay_port, settings.overlay_host_name);
}

std::string package_mime_for_path(std::string_view path) { return content_type_for_file_name(path); }

std::string slice_inclusive_range(std::string_view bytes, std::uint64_t first, std::uint64_t last)
{
    // The length needs the + 1 because both ends count: 2 to 5 gives four bytes.
    return std::string(bytes.substr(first, last - first + 1));
}

std::string inject_fetch_stub(std::string body)
{
    if (!is_valid_utf8(body))
        return body;
    auto head_end = body.find("</head>");
    // The closing tag is matched in lower case only. Without it the script goes to the very front,
    // so that it still runs before the page's own scripts.
    body.insert(head_end == std::string::npos ? 0 : head_end, FETCH_STUB);
    return body;
}

bool is_preview_token(
    store::StoreRef store, std::string_view raw_query, std::string_view package_id, std::string_view version)
{
    auto token = query_parameter(raw_query, "token");
    if (!token)
        return false;
    auto entry = store::kv_get(store, PACKAGE_TOKENS_NAMESPACE, *token);
    // The outer test covers a failed read, the inner one a token that is not stored.
    if (!entry || !*entry)
        return false;
    auto const* preview = find_member(**entry, "previewMode");
    // The flag must be a real boolean true, and both names must match, so a token for one version
    // does not open the preview of another.
    return preview && preview->is_boolean() && preview->get<bool>()
        && string_member_if_string(**entry, "packageId") == package_id
        && string_member_if_string(**entry, "version") == version;
}

std::optional<CloudResponse> serve_package_asset(CloudContext const& context, CloudRequest const& request)
{
    std::string_view path = request.path;
    std::string_view prefix = PACKAGE_ASSETS_PREFIX;
    if (path.size() <= prefix.size() || !path.starts_with(prefix))
        return std::nullopt;
    // For "demo/1.0/img/a.png" this gives package "demo", version "1.0" and path "img/a.png".
    // Parts that are absent stay empty.
    auto rest = path.substr(prefix.size());
    auto first_slash = rest.find('/');
    auto package_id = rest.substr(0, first_slash);
    std::string_view version;
    std::string_view asset_path;
    if (first_slash != std::string_view::npos) {
        auto after = rest.substr(first_slash + 1);
        auto second_slash = after.find('/');
        version = after.substr(0, second_slash);
        if (second_slash != std::string_view::npos)
            asset_path = after.substr(second_slash + 1);
    }

    auto record = find_installed_package(context.reads, package_id, version);
    if (!record || !*record)
        return std::nullopt;
    auto entry = string_member_or(**record, "entry", "index.html");
    // A blank path means the entry page. The entry comes from the record, yet it goes through the
    // same path check as a requested one.
    auto requested = trim_white_space(asset_path).empty() ? std::string_view(entry) : asset_path;
    auto relative = safe_relative_path(requested);
    if (!relative)
        return json_reply(400, "Bad Request", Json { { "error", "unsafe-path" }, { "ok", false } });
    // This fails for a name or version that cleaning would change, so such a request finds
    // nothing.
    auto folder = package_install_dir(context.data_dir, package_id, version);
    if (!folder)
        return std::nullopt;
    // Opened below the version folder without following any link, so that nothing renamed
    // into the folder can make it serve a file from elsewhere, or wait on a FIFO.
    auto opened = open_regular_file_beneath(*folder, *relative);
    if (!opened) {
        // Running short of descriptors or the like is reported as busy, so that it is not mistaken
        // for a missing file.
        if (short_of_resources(opened.error()))
            return json_reply(503, "Service Unavailable", Json { { "error", std::string(OVERLAY_SERVER_BUSY) } });
        return std::nullopt;
    }
    auto file = *folder / *relative;

    CloudResponse response;
    response.content_type = package_mime_for_path(file.string());
    bool const html = response.content_type.starts_with("text/html");
    if (html)
        response.headers.emplace_back("Content-Security-Policy", package_asset_policy(context.settings));
    // Only a page that gets the preview stub is read and changed; every other file goes out
    // from the install folder as it is.
    if (!html || !is_preview_token(context.reads, request.query, package_id, version)) {
        // The body takes over the open descriptor, so what is sent is the file that was checked,
        // even if the name is replaced meanwhile.
        response.file_body = std::make_shared<CloudFileBody>(std::move(opened->file), opened->size);
        return response;
    }
    // Reads through the open descriptor, too, instead of opening the path a second time.
    auto bytes = detail::read_opened_file(*opened);
    if (!bytes)
        return std::nullopt;
    response.body = inject_fetch_stub(std::move(*bytes));
    return response;
}

}
