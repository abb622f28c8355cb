/*
 * Links the cloud package code to the desktop state and to the overlay server. make_cloud_context
 * builds a context whose hooks reach back into the state through a weak pointer, and
 * wire_package_services then fills the server's callbacks with closures that hold both that
 * context and the state. A request is converted to the cloud type on its way in, and the cloud
 * response to the overlay type on its way out. The shared context is never changed by a request:
 * routes that need the current port work on a copy.
 */
#include "shell/wiring/package_services.hpp"

#include "cloud/notif_sound.hpp"
#include "cloud/package_assets.hpp"
#include "cloud/package_page.hpp"
#include "cloud/package_sync.hpp"
#include "cloud/remote_themes.hpp"
#include "cloud/runtime_config.hpp"
#include "cloud/update_check.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "overlay_server/overlay_config.hpp"
#include "shell/desktop_state.hpp"
#include "store/kv_store.hpp"

namespace vanto::wiring {

namespace {

// The error of a context hook that is called after the state it points to weakly is gone.
constexpr char const* SHUTTING_DOWN = "The application is shutting down.";

// Goes through text because the two JSON types differ. The key order of the ordered value is not
// kept as a promise, and a string that is not valid UTF-8 makes the dump throw.
Json to_json(OrderedJson const& value) { return Json::parse(value.dump()); }

}

std::shared_ptr<cloud::CloudContext> make_cloud_context(std::shared_ptr<DesktopState> const& state,
    std::string const& cloud_base_url, std::string const& package_public_key)
{
    // The store and the read store are taken once, here, while the hooks below ask the state anew
    // on each call. The hooks start empty because they are set once the weak pointer exists.
    auto context = std::make_shared<cloud::CloudContext>(cloud::CloudContext {
        .store = state->store(),
        .reads = state->read_store(),
        .data_dir = state->data_dir,
        .settings = {},
        .apply_remote_themes = {},
        .load_app_state = {},
        .get_overlay_config = {},
        .latest_join_seq = {},
    });
    // An empty address leaves the default base URL of the settings in place.
    if (!cloud_base_url.empty())
        context->settings.base_url = cloud_base_url;
    context->settings.package_public_key = package_public_key;
    // The hooks hold the state weakly, so a context on its own does not keep it alive and could be
    // owned by the state without forming a cycle. Each hook locks the pointer first and holds the
    // result for the length of its call.
    std::weak_ptr<DesktopState> weak = state;
    context->apply_remote_themes = [weak](std::set<std::string> const& keys) -> Result<std::size_t> {
        auto strong = weak.lock();
        if (!strong)
            return fail_message(SHUTTING_DOWN);
        return cloud::apply_remote_themes(strong->store(), cloud::InstalledPackageKeys(keys.begin(), keys.end()),
            { .app_state = APP_STATE_NAMESPACE, .overlay_config = overlay::OVERLAY_CONFIG_NAMESPACE });
    };
    context->load_app_state = [weak](std::string const& session_id) -> Result<Json> {
        auto strong = weak.lock();
        if (!strong)
            return fail_message(SHUTTING_DOWN);
        return strong->load_dashboard(session_id);
    };
    // A configuration that was never stored is a successful result whose body says "ok": false, so
    // callers have to look into the body. Only an ended state or a failed read comes back as a
    // failed result.
    context->get_overlay_config
        = [weak](std::string const& session_id, std::string const& overlay_id, std::string const& cfg) -> Result<Json> {
        auto strong = weak.lock();
        if (!strong)
            return fail_message(SHUTTING_DOWN);
        auto key = overlay::overlay_config_key(session_id, overlay_id, cfg);
        auto stored = TRY(store::kv_get(strong->read_store(), overlay::OVERLAY_CONFIG_NAMESPACE, key));
        if (!stored)
            return Json { { "error", "config-not-found" }, { "ok", false } };
        return std::move(*stored);
    };
    // Reads joinSeq with the lock on tiktok held. An ended state and a failed lock both give
    // nullopt, so the caller cannot tell them apart from the answer.
    context->latest_join_seq = [weak]() -> std::optional<std::int64_t> {
        auto strong = weak.lock();
        if (!strong)
            return std::nullopt;
        auto tiktok = strong->tiktok.lock();
        if (!tiktok)
            return std::nullopt;
        return (*tiktok)->joinSeq;
    };
    return context;
}

// Takes the response by value so that its texts and its file can be moved out instead of copied.
overlay::OverlayResponse to_overlay_response(cloud::CloudResponse response)
{
    overlay::OverlayResponse converted;
    converted.status = response.status;
    converted.reason = std::move(response.reason);
    converted.content_type = std::move(response.content_type);
    converted.body = std::move(response.body);
    converted.extra_headers = std::move(response.headers);
    // The open file moves into one shared, constant FileBody, so copies of the overlay response
    // refer to the same file. Without a file body the member keeps its default.
    if (response.file_body) {
        converted.file_body = std::make_shared<overlay::FileBody const>(
            overlay::FileBody { .file = std::move(response.file_body->file), .length = response.file_body->length });
    }
    return converted;
}

// Only the method, path and query cross over. A cloud handler that needs anything else of the
// request must have it added here and in the cloud type.
cloud::CloudRequest to_cloud_request(overlay::OverlayRequest const& request)
{
    return cloud::CloudRequest { .method = request.method, .path = request.path, .query = request.query };
}

void wire_package_services(overlay::CloudServices& services, std::shared_ptr<DesktopState> const& state,
    std::shared_ptr<cloud::CloudContext const> const& context, std::function<std::uint16_t()> const& served_port)
{
    // The policies name the port actually served, which is known only once the server is up.
    auto current = [state, context, served_port] {
        // A fresh copy for each call keeps the shared context constant, so requests running side
        // by side cannot disturb each other's port. Without a served_port function the port
        // already in the settings stands.
        auto copy = *context;
        if (served_port)
            copy.settings.overlay_port = served_port();
        return copy;
    };
    // This callback and the catalog and sync ones use the context as built, so the port in their
    // settings is not refreshed. Only the three runtime-config, asset and page callbacks go
    // through current().
    services.check_app_update
        = [state, context](overlay::OptionalText const& current_version, overlay::OptionalText const& platform,
              overlay::OptionalText const& arch) -> Result<Json> {
        return cloud::check_app_update_body(*context, current_version, platform, arch);
    };
    services.download_notif_sound = [](std::string const& url) -> Result<overlay::DownloadedSound> {
        auto sound = TRY(cloud::download_notif_sound(url));
        return overlay::DownloadedSound { std::move(sound.content_type), std::move(sound.bytes) };
    };
    services.overlay_package_catalog = [state, context]() -> Result<Json> {
        return to_json(TRY(cloud::get_overlay_package_catalog_body(context->reads)));
    };
    // A request that leaves out the flag counts as one that does not force.
    services.sync_overlay_packages = [state, context](std::optional<bool> force) -> Result<Json> {
        return to_json(TRY(cloud::sync_overlay_packages_body(*context, force.value_or(false))));
    };
    services.package_runtime_config = [current](std::string const& raw_query) {
        return to_overlay_response(cloud::package_runtime_config(current(), raw_query));
    };
    // No response from the cloud handler stays nullopt instead of becoming an error response, so
    // the caller can tell "not answered" from a failure. The page callback below keeps the same
    // rule.
    services.serve_package_asset
        = [current](overlay::OverlayRequest const& request) -> std::optional<overlay::OverlayResponse> {
        auto response = cloud::serve_package_asset(current(), to_cloud_request(request));
        if (!response)
            return std::nullopt;
        return to_overlay_response(std::move(*response));
    };
    services.serve_package_page
        = [current](overlay::OverlayRequest const& request) -> std::optional<overlay::OverlayResponse> {
        auto response = cloud::serve_package_page(current(), to_cloud_request(request));
        if (!response)
            return std::nullopt;
        return to_overlay_response(std::move(*response));
    };
}

}
