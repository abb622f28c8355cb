/*
 * Fills the overlay server's groups of std::function members with closures over the shared
 * DesktopState, and checks that none was left empty. Closures that need the state hold it by
 * shared_ptr, whereas the application is held by weak_ptr and locked anew in each call, so these
 * services do not keep it alive. Document reads go through read_store() and writes through
 * store(). Once the groups are put together in an OverlayServices, require_overlay_services_wired
 * turns empty members into one error that names them.
 */
#include "shell/wiring/desktop_wiring.hpp"

#include "app_context/asset_table.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "overlay_server/overlay_config.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/settings_status.hpp"
#include "shell/wiring/package_services.hpp"
#include "shell/wiring/song_request_services.hpp"
#include "shell/wiring/youtube_services.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vanto::wiring {

using namespace overlay;

namespace {

// The number of operations in each group, so that a member added to a group without being
// added to the check below fails the build here.
template<class Group> constexpr std::size_t operation_count = sizeof(Group) / sizeof(std::function<void()>);
// Dividing by the size of one std::function gives the member count only while a group holds
// nothing but std::function members; a field of another type would distort it. When a count
// changes, change the number here together with the matching line in unwired_overlay_services.
static_assert(operation_count<KvStore> == 5);
static_assert(operation_count<ShellServices> == 12);
static_assert(operation_count<LiveSessionServices> == 11);
static_assert(operation_count<SongRequestServices> == 18);
static_assert(operation_count<GameServices> == 4);
static_assert(operation_count<CloudServices> == 7);
static_assert(operation_count<AssetServices> == 1);
// The one std::function added at the end is append_log_line, which belongs to no group. A new
// group or a second loose member makes the sizes differ and stops the build.
static_assert(sizeof(OverlayServices)
    == sizeof(KvStore) + sizeof(ShellServices) + sizeof(LiveSessionServices) + sizeof(SongRequestServices)
        + sizeof(GameServices) + sizeof(CloudServices) + sizeof(AssetServices) + sizeof(std::function<void()>));

}

std::shared_ptr<live_session::LiveSessionState const> live_session_state(std::shared_ptr<DesktopState> state)
{
    // The reference is taken before `state` is moved into `owner` below. It stays good after the
    // move, because moving a shared_ptr leaves the object it points to where it is. The raw
    // pointer from reads.get() likewise relies on `owner` keeping the DesktopState alive.
    auto& desktop = *state;
    return std::make_shared<live_session::LiveSessionState const>(live_session::LiveSessionState {
        .tiktok = desktop.tiktok,
        .db = desktop.db,
        .cipher = desktop.cipher,
        .clock = desktop.clock,
        .log = desktop.log,
        .owner = std::move(state),
        .reads = desktop.reads.get(),
    });
}

KvStore desktop_kv_store(std::shared_ptr<DesktopState> const& state)
{
    KvStore kv;
    // An overlay configuration sealed under a key that was replaced reads as not found, so
    // that the overlay polling it goes on with its defaults. Read on the read connection, so
    // that an overlay loading never waits behind a write that another process holds up.
    kv.get = [state](overlay::StoredReadPermit const&, std::string const& name_space, std::string const& key) {
        return store::kv_get_readable(state->read_store(), name_space, key);
    };
    // Measured through the same read connection as kv.get, so asking for the size does not wait on
    // the write connection either.
    kv.stored_size = [state](std::string const& name_space, std::string const& key) {
        return store::kv_stored_size(state->read_store(), name_space, key);
    };
    // An overlay's named configuration may name an upload that it no longer uses.
    kv.put = [state](std::string const& name_space, std::string const& key, Json const& value) -> Result<void> {
        // TRY returns at once when the write fails, so uploads are swept only after the new value
        // has been stored. Sweeping first would judge the uploads by the old configuration.
        TRY(store::kv_put(state->store(), name_space, key, value));
        if (name_space == overlay::OVERLAY_CONFIG_NAMESPACE)
            state->sweep_uploads();
        return {};
    };
    kv.remove = [state](std::string const& name_space, std::string const& key) -> Result<void> {
        // Deleting a configuration can also drop the last use of an upload, hence the same sweep,
        // again only after the delete succeeded.
        TRY(store::kv_delete(state->store(), name_space, key));
        if (name_space == overlay::OVERLAY_CONFIG_NAMESPACE)
            state->sweep_uploads();
        return {};
    };
    // Every document is written on `db`, which counts its commits that changed one; live
    // events and the log's copies, committed on it many times a second during a live, leave
    // the kept document replies as they are.
    kv.version = [state]() -> std::optional<std::uint64_t> {
        // With a failed database the count can't vouch for the documents, so no version is given
        // instead of a number that might look unchanged.
        if (state->db.failed())
            return std::nullopt;
        // A change taken or stored moves what the state route answers as well.
        return state->document_writes->count() + state->kept_changes->version();
    };
    return kv;
}

ShellServices shell_services(std::shared_ptr<DesktopState> const& state, std::weak_ptr<ShellApp> const& app)
{
    ShellServices shell;
    shell.load_app_state = [state](overlay::StoredReadPermit const&, OptionalText const& session_id) {
        return state->load_dashboard(session_id);
    };
    shell.load_app_state_text = [state](overlay::StoredReadPermit const&, OptionalText const& session_id) {
        return state->load_dashboard_text(session_id);
    };
    shell.stored_app_state_size = [state](OptionalText const& session_id) -> Result<StoredDocumentSize> {
        // Copies the dashboard's own size record into the overlay server's type; a failure to
        // measure is passed on by TRY.
        auto size = TRY(state->dashboard_read_size(session_id));
        return StoredDocumentSize { size.bytes, size.parsed };
    };
    shell.store_app_state = [state](OptionalText const& session_id, Json const& document) {
        return state->store_dashboard(session_id, document);
    };
    // `change` is taken by value so that it can be moved on without copying a possibly large
    // document; `taken` is handed through untouched for patch_dashboard to use.
    shell.patch_app_state = [state](OptionalText const& session_id, Json change, std::function<void()> const& taken) {
        return state->patch_dashboard(session_id, std::move(change), taken);
    };
    shell.kept_app_state_changes = [state](OptionalText const& session_id, OptionalText const& page) -> JsonResult {
        return state->kept_dashboard_changes(session_id, page);
    };
    shell.build_settings_status = [state, app](OptionalText const& session_id) -> Result<Json> {
        // The locked pointer lives until the status is built, so the application can't be
        // destroyed while its identity, later() and options are being read. Capturing a shared_ptr
        // instead would let the services prolong the application's life.
        auto strong = app.lock();
        if (!strong)
            return fail_message("The application is shutting down.");
        return build_settings_status(state->read_store(), state->store(), strong->client_identity(), strong->later(),
            session_id, strong->options().cloud_base_url);
    };
    shell.read_preference
        = [state](overlay::StoredReadPermit const&, std::string const& name_space, std::string const& key) {
              return store::read_preference(state->read_store(), name_space, key);
          };
    shell.stored_preference_size = [state](std::string const& name_space, std::string const& key) {
        return store::stored_preference_size(state->read_store(), name_space, key);
    };
    shell.write_preference = [state](std::string const& name_space, std::string const& key, Json const& value) {
        return store::write_preference(state->store(), name_space, key, value);
    };
    shell.remove_preference = [state](std::string const& name_space, std::string const& key) {
        return store::remove_preference(state->store(), name_space, key);
    };
    shell.cancel_asset_upload = [app](std::string const& upload_id) {
        // Once the application is gone the cancel does nothing and reports nothing, unlike the
        // settings status above, which fails.
        if (auto strong = app.lock())
            strong->asset_pieces().cancel(upload_id);
    };
    return shell;
}

SongRequestServices song_request_services(std::shared_ptr<DesktopState> const& state,
    song_requests::SongRequestHandle const& handle, std::uint16_t overlay_port,
    std::optional<std::filesystem::path> const& ytdlp_supervisor)
{
    SongRequestServices songs;
    // Both calls fill the same group, one from the song request handle and one from the shared
    // state. A member that neither sets stays an empty std::function, which the wiring check
    // reports by name.
    wire_song_request_routes(songs, handle);
    wire_youtube_services(songs, state, overlay_port, ytdlp_supervisor);
    return songs;
}

CloudServices cloud_services(std::shared_ptr<DesktopState> const& state,
    std::shared_ptr<cloud::CloudContext const> const& context, std::function<std::uint16_t()> const& served_port)
{
    CloudServices cloud;
    wire_package_services(cloud, state, context, served_port);
    return cloud;
}

namespace {

// The kept file's memory file for one reply: a descriptor of its own, since a reply closes the
// file it sends. None when there is no memory file or no descriptor is left; the reply then
// sends the kept bytes.
std::shared_ptr<FileBody const> sendable_file(KeptAsset const& kept)
{
    if (!kept.file.valid())
        return nullptr;
    // F_DUPFD_CLOEXEC makes a second descriptor for the same open file, numbered 0 or higher, that
    // is closed automatically when the process executes another program. Closing the copy leaves
    // the kept descriptor open for later replies.
    FileDescriptor copy(::fcntl(kept.file.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        return nullptr;
    return std::make_shared<FileBody const>(FileBody { std::move(copy), 0, kept.bytes.size() });
}

}

std::optional<EmbeddedAsset> embedded_asset(EmbeddedAssets const& assets, std::string const& path)
{
    auto resolved = resolve_shared_asset(assets, path);
    if (!resolved)
        return std::nullopt;
    // This refers into `resolved`, which must therefore outlive the return expression. Moving out
    // `key` there leaves `asset` as it was.
    auto const& kept = resolved->asset;
    // `bytes` stays empty because the content travels in `shared_bytes`. The two-argument
    // shared_ptr constructor points at one member of the kept asset while sharing ownership of the
    // whole, so nothing is copied and the asset lives as long as any reply that uses it. An empty
    // Brotli stream becomes a null pointer, so that it can't be mistaken for real content of zero
    // length.
    return EmbeddedAsset {
        .bytes = {},
        .content_type = kept->content_type,
        .key = std::move(resolved->key),
        .shared_bytes = std::shared_ptr<std::string const>(kept, &kept->bytes),
        .brotli = kept->brotli.empty() ? nullptr : std::shared_ptr<std::string const>(kept, &kept->brotli),
        .file = sendable_file(*kept),
    };
}

AssetServices asset_services(std::weak_ptr<ShellApp> const& app)
{
    AssetServices assets;
    assets.resolve_asset = [app](std::string const& path) -> std::optional<EmbeddedAsset> {
        // The application holds its compiled-in context for as long as it lives.
        auto strong = app.lock();
        // The lock needs to last only for the lookup: the result shares ownership of the kept
        // content and carries its own file descriptor, so it can be used after `strong` is
        // released.
        if (!strong || !strong->context().assets)
            return std::nullopt;
        return embedded_asset(*strong->context().assets, path);
    };
    return assets;
}

std::function<void(std::string const&)> overlay_log_line(std::shared_ptr<DesktopState> const& state)
{
    // The closure itself is never empty, so append_log_line passes the wiring check even when the
    // state has no log function; lines are then dropped. The log is looked up per line, not when
    // the closure is made.
    return [state](std::string const& message) {
        if (state->log)
            state->log(message);
    };
}

OverlayStateRefs overlay_state_refs(DesktopState& state)
{
    // These are plain addresses into `state` and keep nothing alive, so the DesktopState must
    // outlive every use of the returned record.
    return OverlayStateRefs {
        .runtime_clients = &state.runtime_clients,
        .dock_audio_leases = &state.dock_audio_leases,
        .overlay_server_status = &state.overlay_server,
        .active_connections = &state.active_connections,
    };
}

std::vector<std::string> unwired_overlay_services(OverlayServices const& services)
{
    std::vector<std::string> missing;
    // A std::function tests false when nothing was assigned to it. The check looks no further: it
    // calls no operation, so a wired one that would fail still passes.
    auto check = [&](char const* name, auto const& operation) {
        if (!operation)
            missing.emplace_back(name);
    };
    // The name is the member's own spelling, so a report points at the line to fix.
#define VANTO_CHECK_WIRED(member) check(#member, services.member)
    // The 59 lines from here follow the asserted counts: 5 + 12 + 11 + 18 + 4 + 7 + 1, plus
    // append_log_line. The asserts compare sizes and can't see this list, so a member needs its
    // line here to be reported.
    VANTO_CHECK_WIRED(kv.get);
    VANTO_CHECK_WIRED(kv.put);
    VANTO_CHECK_WIRED(kv.remove);
    VANTO_CHECK_WIRED(kv.version);
    VANTO_CHECK_WIRED(kv.stored_size);
    VANTO_CHECK_WIRED(shell.load_app_state);
    VANTO_CHECK_WIRED(shell.load_app_state_text);
    VANTO_CHECK_WIRED(shell.stored_app_state_size);
    VANTO_CHECK_WIRED(shell.store_app_state);
    VANTO_CHECK_WIRED(shell.patch_app_state);
    VANTO_CHECK_WIRED(shell.kept_app_state_changes);
    VANTO_CHECK_WIRED(shell.build_settings_status);
    VANTO_CHECK_WIRED(shell.read_preference);
    VANTO_CHECK_WIRED(shell.stored_preference_size);
    VANTO_CHECK_WIRED(shell.write_preference);
    VANTO_CHECK_WIRED(shell.remove_preference);
    VANTO_CHECK_WIRED(shell.cancel_asset_upload);
    VANTO_CHECK_WIRED(live.get_tiktok_status);
    VANTO_CHECK_WIRED(live.get_tiktok_joins);
    VANTO_CHECK_WIRED(live.get_tiktok_events);
    VANTO_CHECK_WIRED(live.get_tiktok_messages);
    VANTO_CHECK_WIRED(live.push_tiktok_test_event);
    VANTO_CHECK_WIRED(live.clear_tiktok_messages);
    VANTO_CHECK_WIRED(live.highlight_tiktok_message);
    VANTO_CHECK_WIRED(live.connect_tiktok);
    VANTO_CHECK_WIRED(live.disconnect_tiktok);
    VANTO_CHECK_WIRED(live.gift_catalog_json);
    VANTO_CHECK_WIRED(live.poll_version);
    VANTO_CHECK_WIRED(songs.song_requests_json);
    VANTO_CHECK_WIRED(songs.stored_song_requests_size);
    VANTO_CHECK_WIRED(songs.add_song_request);
    VANTO_CHECK_WIRED(songs.apply_song_request_action);
    VANTO_CHECK_WIRED(songs.reset_song_requests);
    VANTO_CHECK_WIRED(songs.public_song_request_settings);
    VANTO_CHECK_WIRED(songs.save_song_request_settings);
    VANTO_CHECK_WIRED(songs.clear_groq_api_key);
    VANTO_CHECK_WIRED(songs.run_song_request_test_trigger);
    VANTO_CHECK_WIRED(songs.get_youtube_queue_state);
    VANTO_CHECK_WIRED(songs.add_youtube_track);
    VANTO_CHECK_WIRED(songs.clear_youtube_queue);
    VANTO_CHECK_WIRED(songs.youtube_playback_control);
    VANTO_CHECK_WIRED(songs.get_youtube_player_visuals);
    VANTO_CHECK_WIRED(songs.advance_youtube_queue);
    VANTO_CHECK_WIRED(songs.parse_youtube_trigger_comment);
    VANTO_CHECK_WIRED(songs.youtube_audio_cache_dir);
    VANTO_CHECK_WIRED(songs.youtube_thumb_cache_dir);
    VANTO_CHECK_WIRED(game.game_state_for_overlay);
    VANTO_CHECK_WIRED(game.game_update_config);
    VANTO_CHECK_WIRED(game.game_apply_gifts);
    VANTO_CHECK_WIRED(game.game_control);
    VANTO_CHECK_WIRED(cloud.check_app_update);
    VANTO_CHECK_WIRED(cloud.overlay_package_catalog);
    VANTO_CHECK_WIRED(cloud.package_runtime_config);
    VANTO_CHECK_WIRED(cloud.serve_package_asset);
    VANTO_CHECK_WIRED(cloud.sync_overlay_packages);
    VANTO_CHECK_WIRED(cloud.serve_package_page);
    VANTO_CHECK_WIRED(cloud.download_notif_sound);
    VANTO_CHECK_WIRED(assets.resolve_asset);
    VANTO_CHECK_WIRED(append_log_line);
#undef VANTO_CHECK_WIRED
    return missing;
}

Result<void> require_overlay_services_wired(OverlayServices const& services)
{
    auto missing = unwired_overlay_services(services);
    if (missing.empty())
        return {};
    // All the gaps are reported together, so with two members empty the text reads "Overlay
    // services not wired: kv.get, songs.add_youtube_track."
    return fail_message(fmt::format("Overlay services not wired: {}.", fmt::join(missing, ", ")));
}

}
