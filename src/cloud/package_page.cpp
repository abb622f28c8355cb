/*
 * Answers a page request with an HTML host page that shows an installed package in a sandboxed
 * frame. The request's id and optional version pick a record from the cached catalogue, and the
 * session, configuration, overlay and theme of the query are stored under a fresh random token.
 * The frame address and the page's bootstrap object both carry that token, and the page script
 * exchanges it for the session payload, which it posts into the frame. The token record is stored
 * before the page is built, so a page never goes out with a token that was not saved.
 */
#include "cloud/package_page.hpp"

#include "cloud/detail/files.hpp"
#include "cloud/detail/query.hpp"
#include "cloud/package_assets.hpp"
#include "cloud/package_install.hpp"
#include "cloud/package_manifest.hpp"
#include "cloud/package_sync.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "store/kv_store.hpp"

#include <fmt/format.h>
#include <new>

namespace vanto::cloud {

namespace {

constexpr std::string_view PAGE_PREFIX = "/overlay/package/";

constexpr std::string_view BASE_STYLE = "html,body,#vanto-frame{width:100%;height:100%;margin:0;background:transparent;"
                                        "overflow:hidden}#vanto-frame{border:0;display:block;background:transparent}";

constexpr std::string_view PREVIEW_STYLE = "body::before{content:\"\";position:fixed;inset:0;pointer-events:none;"
                                           "opacity:.35;background-image:radial-gradient(rgba(255,255,255,.18) 1px,"
                                           "transparent 1px);background-size:18px 18px}";

// Uses bootstrap, previewMode and frame, which host_page declares just before this text. Both the
// frame's load event and its "vanto:ready" message ask for the bootstrap, and bootstrapStarted
// lets only the first of them fetch it. Messages go to "*" because a frame sandboxed without
// allow-same-origin has an opaque origin that no target origin could name. The 3 in previewIndex %
// 3 must follow the length of previewEvents.
constexpr std::string_view PAGE_SCRIPT = R"(
const previewEvents = [
  { displayName: "Mika", username: "Mika", message: "Sudah Join" },
  { displayName: "Raka", username: "Raka", message: "Sudah Join" },
  { displayName: "Naya", username: "Naya", message: "Sudah Join" },
];
let previewIndex = 0;
let previewTimer = null;
let bootstrapStarted = false;
function sendPreviewJoin() {
  if (!previewMode || !frame.contentWindow) return;
  frame.contentWindow.postMessage({ type: "vanto:join", payload: previewEvents[previewIndex % 3] }, "*");
  previewIndex += 1;
}
function startPreviewDemo() {
  if (!previewMode || previewTimer !== null) return;
  setTimeout(sendPreviewJoin, 350);
  previewTimer = setInterval(sendPreviewJoin, 2400);
}
async function sendBootstrap() {
  if (bootstrapStarted) return;
  bootstrapStarted = true;
  try {
    const reply = await fetch("/api/overlay-packages/session?token=" + encodeURIComponent(bootstrap.token), { cache: "no-store" });
    const payload = await reply.json();
    frame.contentWindow.postMessage({ type: "vanto:init", payload }, "*");
  } catch (error) {
    frame.contentWindow.postMessage({ type: "vanto:error", error: String(error) }, "*");
  }
  startPreviewDemo();
}
frame.addEventListener("load", sendBootstrap);
window.addEventListener("message", (event) => {
  if (event.data && event.data.type === "vanto:ready") sendBootstrap();
});
)";

// JSON inside a script element: "<", ">" and "&" as escapes, so no text in it can close
// the element or start markup.
std::string script_safe_json(Json const& value)
{
    std::string text;
    // The dump replaces bytes that are not UTF-8, so only running out of memory stops it;
    // the page then starts without its bootstrap record.
    try {
        text = to_compact_json(value);
    } catch (std::bad_alloc const&) {
        return "{}";
    }
    std::string escaped;
    for (char c : text) {
        if (c == '<')
            escaped += "\\u003c";
        else if (c == '>')
            escaped += "\\u003e";
        else if (c == '&')
            escaped += "\\u0026";
        else
            escaped += c;
    }
    return escaped;
}

std::string entry_path_of(std::string const& entry)
{
    // The stored entry is normalised again before it goes into a URL: "a/./b.html" becomes
    // "a/b.html", while "../x.html" falls back to "index.html".
    auto relative = safe_relative_path(entry);
    if (!relative)
        return "index.html";
    auto text = relative->generic_string();
    std::ranges::replace(text, '\\', '/');
    return text;
}

// The frame address is escaped here, but bootstrap_json is inserted as it comes and so must
// already have gone through script_safe_json. The frame may run scripts but gets no
// allow-same-origin, which keeps the package's code out of this page's document. The iframe has to
// precede the script, because getElementById runs as soon as the script is parsed.
std::string host_page(bool preview, std::string const& frame_url, std::string const& bootstrap_json)
{
    std::string page;
    page += "<!doctype html><html><head><meta charset=\"utf-8\">";
    page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
    page += "<title>VANTO Overlay Package</title><style>";
    page += BASE_STYLE;
    if (preview)
        page += PREVIEW_STYLE;
    page += "</style></head><body>";
    page += "<iframe id=\"vanto-frame\" sandbox=\"allow-scripts\" allowtransparency=\"true\" src=\"";
    page += collect_html_escaped(frame_url);
    page += "\"></iframe><script>\nconst bootstrap = ";
    page += bootstrap_json;
    page += ";\nconst previewMode = ";
    page += preview ? "true" : "false";
    page += ";\nconst frame = document.getElementById(\"vanto-frame\");";
    page += PAGE_SCRIPT;
    page += "</script></body></html>";
    return page;
}

}

std::string package_page_policy(CloudSettings const& settings)
{
    return fmt::format("default-src 'none'; frame-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "connect-src 'self' http://127.0.0.1:{0} http://{1}:{0};",
        settings.overlay_port, settings.overlay_host_name);
}

std::optional<CloudResponse> serve_package_page(CloudContext const& context, CloudRequest const& request)
{
    std::string_view path = request.path;
    if (path.size() < PAGE_PREFIX.size() || !path.starts_with(PAGE_PREFIX))
        return std::nullopt;
    // A view into request.path, trimmed at both ends only: "/overlay/package/neon/" gives "neon",
    // but a slash in the middle stays part of the id that is looked up.
    auto package_id = path.substr(PAGE_PREFIX.size());
    while (package_id.starts_with('/'))
        package_id.remove_prefix(1);
    while (package_id.ends_with('/'))
        package_id.remove_suffix(1);

    auto version_param = query_parameter(request.query, "version");
    auto session_id = query_text_parameter(request.query, "sid").value_or("default");
    auto cfg = query_parameter(request.query, "cfg").value_or("current");
    auto overlay_id = query_parameter(request.query, "overlayId").value_or("");
    auto theme_id = query_parameter(request.query, "theme").value_or("");
    auto preview_param = query_parameter(request.query, "preview");
    bool preview = preview_param == "1" || preview_param == "true";

    // Refused rather than cut: a cut name would quietly show another session's overlay.
    for (auto const& [name, value] : { std::pair { "sid", &session_id }, std::pair { "cfg", &cfg },
             std::pair { "overlayId", &overlay_id }, std::pair { "theme", &theme_id } }) {
        // Counted in bytes: 256 pass and 257 are refused. The version parameter needs no bound
        // here, since it only selects a record and the record's own version is what gets stored.
        if (value->size() > PACKAGE_TOKEN_TEXT_MAX_BYTES)
            return json_reply(
                400, "Bad Request", Json { { "error", PACKAGE_PARAM_TOO_LONG }, { "ok", false }, { "param", name } });
    }

    std::optional<std::string_view> wanted_version;
    if (version_param)
        wanted_version = *version_param;
    auto record = find_installed_package(context.store, package_id, wanted_version);
    if (!record || !*record)
        return json_reply(404, "Not Found", Json { { "error", "overlay-package-not-installed" }, { "ok", false } });
    // Taken from the record, not from the query, so a request without a version still yields a
    // frame address and a token for one definite version.
    auto version = string_member_or(**record, "version", "");
    auto entry_path = entry_path_of(string_member_or(**record, "entry", "index.html"));

    auto token = detail::random_hex(24);
    if (!token)
        return json_reply(500, "Internal Server Error", Json { { "error", token.error().text() }, { "ok", false } });
    auto now = context.store.clock.unix_ms();
    Json token_record {
        { "packageId", string_member_or(**record, "packageId", "") },
        { "version", version },
        { "sessionId", session_id },
        { "cfg", cfg },
        { "overlayId", overlay_id },
        { "themeId", theme_id },
        { "previewMode", preview },
        { "createdAt", now },
        { "expiresAt", now + PACKAGE_TOKEN_LIFETIME_MS },
    };
    // Expired records can open nothing any more; the newest ones stay so that the pages
    // loaded last keep working. Pruned and stored in one transaction, so that loads at the
    // same time never leave more than the cap and a failure stores nothing.
    auto expired_before = now - PACKAGE_TOKEN_LIFETIME_MS + 1;
    // With now at 1,000,000 the cutoff is 400,001, one past the creation time of a record whose
    // expiresAt equals now, so that record already counts as expired. Passing the cap less one
    // keeps at most 255 old records and leaves room for the new one.
    if (auto stored = store::kv_prune_then_put(
            context.store, PACKAGE_TOKENS_NAMESPACE, expired_before, PACKAGE_TOKENS_MAX - 1, *token, token_record);
        !stored)
        return json_reply(500, "Internal Server Error", Json { { "error", stored.error().text() }, { "ok", false } });

    // The entry comes from the package: encoded for the URL and escaped for the attribute.
    auto frame_url = std::string(PACKAGE_ASSETS_PREFIX) + detail::percent_encode_path(package_id) + "/"
        + detail::percent_encode_path(version) + "/" + detail::percent_encode_path(entry_path) + "?token=" + *token;
    // The page source shows the token but not the session id or configuration behind it; the
    // script gets its payload by sending the token to the session endpoint.
    Json bootstrap {
        { "packageId", std::string(package_id) },
        { "runtimeApiVersion", RUNTIME_API_VERSION },
        { "token", *token },
        { "version", version },
    };

    CloudResponse response;
    response.content_type = "text/html; charset=utf-8";
    response.body = host_page(preview, frame_url, script_safe_json(bootstrap));
    response.headers.emplace_back("Content-Security-Policy", package_page_policy(context.settings));
    return response;
}

}
