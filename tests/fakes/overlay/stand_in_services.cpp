/*
 * Builds a full set of overlay server services in which most replies are constants and a small
 * core keeps real state. stand_in_services fills the gaps in its options, then gives one key-value
 * store to both the kv routes and the shell operations, so a document written through one is seen
 * by the other. Gift battles live apart, in a guarded object owned by the game closures. Closures
 * capture function bundles and shared pointers by value, which lets the returned services outlive
 * the call that built them. Live, song and cloud replies are rebuilt on each call and keep no
 * trace of earlier calls.
 */
#include "fakes/overlay/stand_in_services.hpp"

#include "common/log.hpp"
#include "common/merge_patch.hpp"
#include "common/text.hpp"
#include "game/game_config.hpp"
#include "game/game_requests.hpp"
#include "song_requests/youtube_player.hpp"

#include <atomic>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

namespace vanto::fakes {

using namespace overlay;

namespace {

// Loading, sizing, storing and patching have to agree on this namespace, or a document would be
// looked up where nothing was written.
constexpr char const* APP_STATE_NAMESPACE = "app_state";
// Replaces an absent session id. An id that is present but empty is not replaced, since value_or
// acts on absence, so it names an entry of its own.
constexpr char const* DEFAULT_SESSION_ID = "default";
constexpr char const* CLIENT_UUID = "00000000-0000-4000-8000-000000000000";

// The status object of a live session that never connected.
Json status_object()
{
    // The status word and the two connection flags describe the same state, so they have to change
    // together.
    return Json {
        { "isConnected", false },
        { "isConnecting", false },
        { "joinCount", 0 },
        { "lastError", "" },
        { "lastMessageAt", 0 },
        { "lastWarning", "" },
        { "liveSessionKey", "" },
        { "messageCount", 0 },
        { "roomId", "" },
        { "status", "disconnected" },
        { "totalViewerCount", 0 },
        { "updatedAt", 0 },
        { "username", "" },
        { "viewerCount", 0 },
    };
}

// The dashboard document of a fresh installation, in the shape the application stores it.
Json default_app_state()
{
    // Loading falls back to this document when a session has nothing stored. A first patch is
    // applied on top of it, so the members that the patch leaves alone are stored with the values
    // given here.
    return Json {
        { "tiktok",
            Json { { "mode", "webcast" }, { "username", "" }, { "poolingInterval", 2500 },
                { "status", "disconnected" } } },
        { "overlays", Json::array() },
        { "staticOverlay",
            Json { { "id", "static-overlay" }, { "name", "Static Overlay" }, { "items", Json::array() } } },
        { "gameInteractiveOverlay", game::game_config_defaults() },
        { "activity", Json::array({ "Desktop local state initialized" }) },
    };
}

// Queue reads, clears, advances and playback control all report this player, so adding a track
// still leaves the reported queue empty and idle.
Json player_state()
{
    return Json {
        { "current", nullptr },
        { "playbackSeq", 0 },
        { "queue", Json::array() },
        { "status", "idle" },
    };
}

Json song_request_store() { return Json { { "items", Json::array() }, { "updatedAt", 0 } }; }

Json song_request_settings() { return Json { { "enabled", false }, { "hasGroqApiKey", false } }; }

// Joins the two cleaned segments with a colon. Reading, sizing, writing and removing a preference
// must all build the key here to meet at the same entry, and two names that clean to the same text
// share one entry. Replies carry the names as the caller gave them, not the cleaned ones.
std::string preference_storage_key(std::string const& name_space, std::string const& key)
{
    return sanitize_segment(name_space, "preferences") + ":" + sanitize_segment(key, "key");
}

// Makes the folder and its missing parents, then returns the path. A folder that already exists is
// no error, so this can run on each request; a real failure comes back as an I/O error through the
// error code instead of an exception.
Result<std::filesystem::path> cache_folder(std::filesystem::path const& path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return fail(AppError::io(error));
    return path;
}

constexpr std::string_view BUILT_IN_INDEX = R"(<!doctype html>
<html lang="id"><head><meta charset="utf-8"><title>VANTO Vovodu Zozurez</title></head>
<body><p>VANTO Vovodu Zozurez</p></body></html>
)";

}

// The closures share one Memory through a shared pointer, so copies of the store and of peek work
// on the same map, which lives until the last copy is gone. Each call of this function starts a
// separate, empty map.
MemoryKv memory_kv_store()
{
    struct Memory {
        std::mutex mutex;
        // A pair as key keeps namespace and key apart: ("a", "b:c") and ("a:b", "c") are two
        // entries, which a joined string would merge.
        std::map<std::pair<std::string, std::string>, Json> entries;
        // Counts puts and removes. It is atomic because version reads it without taking the mutex.
        std::atomic<std::uint64_t> writes { 0 };
    };
    auto memory = std::make_shared<Memory>();
    // An absent entry is a success holding an empty optional, so callers must test the Result and
    // the optional separately. The value is taken out under the lock, so no reference into the map
    // escapes.
    KvPeek peek = [memory](std::string const& name_space, std::string const& key) -> Result<std::optional<Json>> {
        std::lock_guard lock(memory->mutex);
        auto found = memory->entries.find({ name_space, key });
        if (found == memory->entries.end())
            return std::optional<Json> {};
        return std::optional<Json> { found->second };
    };
    KvStore kv;
    // The permit takes no part in the lookup; the read is the same one peek does without it.
    kv.get = [peek](StoredReadPermit const&, std::string const& name_space, std::string const& key) {
        return peek(name_space, key);
    };
    kv.put = [memory](std::string const& name_space, std::string const& key, Json const& value) -> Result<void> {
        std::lock_guard lock(memory->mutex);
        memory->entries[{ name_space, key }] = value;
        // Raised while the lock is still held and after the entry has changed, so whoever sees the
        // new version and then reads gets the new value.
        memory->writes.fetch_add(1);
        return {};
    };
    kv.remove = [memory](std::string const& name_space, std::string const& key) -> Result<void> {
        std::lock_guard lock(memory->mutex);
        memory->entries.erase({ name_space, key });
        // Removing an absent key succeeds and still raises the version: one put followed by two
        // removes of the same key gives version 3.
        memory->writes.fetch_add(1);
        return {};
    };
    kv.version = [memory] { return std::optional<std::uint64_t>(memory->writes.load()); };
    kv.stored_size = [memory](std::string const& name_space, std::string const& key) -> Result<std::uint64_t> {
        std::lock_guard lock(memory->mutex);
        auto found = memory->entries.find({ name_space, key });
        // The size is the length of the compact JSON text, not of the value in memory. An absent
        // entry counts 0, while a stored empty object counts 2 for its braces.
        return found == memory->entries.end() ? 0 : to_compact_json(found->second).size();
    };
    return { std::move(kv), std::move(peek) };
}

// Reads go through peek and writes through kv, so both must belong to the same store; otherwise a
// stored document would not be found again. The closures hold their own copies of both.
ShellServices kv_shell_services(KvStore kv, KvPeek peek, std::function<std::int64_t()> now_ms)
{
    ShellServices shell;
    auto load = [peek](OptionalText const& session_id) -> JsonResult {
        auto stored = peek(APP_STATE_NAMESPACE, session_id.value_or(DEFAULT_SESSION_ID));
        // The first test asks whether the read succeeded, the second whether it found anything. A
        // failed read therefore gives the default document too, and loading reports no error.
        if (stored && *stored)
            return std::move(**stored);
        return default_app_state();
    };
    shell.load_app_state = [load](StoredReadPermit const&, OptionalText const& session_id) { return load(session_id); };
    shell.stored_app_state_size = [kv](OptionalText const& session_id) -> Result<StoredDocumentSize> {
        // A store may come without a size operation; a default-built size is returned then. With
        // one, the second member is true even for a session that has nothing stored, where the
        // in-memory store measures 0 although loading would answer with the defaults.
        if (!kv.stored_size)
            return StoredDocumentSize {};
        return StoredDocumentSize { TRY(kv.stored_size(APP_STATE_NAMESPACE, session_id.value_or(DEFAULT_SESSION_ID))),
            true };
    };
    shell.store_app_state = [kv](OptionalText const& session_id, Json const& state) -> JsonResult {
        TRY(kv.put(APP_STATE_NAMESPACE, session_id.value_or(DEFAULT_SESSION_ID), state));
        return state;
    };
    // A change is stored at once: the stand-in store is never held by anyone.
    shell.patch_app_state = [load, store = shell.store_app_state](OptionalText const& session_id, Json change,
                                std::function<void()> const&) -> JsonResult {
        // Both checks come before the document is loaded, so a missing or malformed patch leaves
        // the store and its version untouched.
        auto patch = find_member(change, "patch");
        if (!patch)
            return fail_message(PATCH_FAULT_INVALID, AppError::Reason::Malformed);
        if (auto fault = merge_patch_fault(*patch))
            return fail_message(std::string(*fault), AppError::Reason::Malformed);
        // A merge patch replaces the members it names, removes those it sets to null and leaves
        // the rest. On a new session, {"tiktok":{"username":"a"}} changes the username, keeps the
        // mode "webcast" and stores the whole resulting document.
        auto document = TRY(load(session_id));
        TRY(store(session_id, apply_merge_patch(std::move(document), *patch)));
        return Json { { "kept", false }, { "ok", true }, { "stored", true } };
    };
    // Patches are written at once, so there is no change waiting and the count is 0 for each
    // session.
    shell.kept_app_state_changes = [](OptionalText const&, OptionalText const&) -> JsonResult {
        return Json { { "kept", 0 }, { "ok", true } };
    };
    shell.build_settings_status = [](OptionalText const& session_id) -> JsonResult {
        return Json { { "account", Json { { "clientUuid", CLIENT_UUID } } },
            { "sessionId", session_id.value_or(DEFAULT_SESSION_ID) } };
    };
    shell.read_preference
        = [peek](StoredReadPermit const&, std::string const& name_space, std::string const& key) -> JsonResult {
        // Unlike loading the app state, a failed read is passed on as an error. An absent
        // preference is a normal reply with "ok" false and a null value. For one saved by
        // write_preference, "value" holds the stored wrapper with its updatedAt, not the bare
        // value.
        auto stored = TRY(peek("preferences", preference_storage_key(name_space, key)));
        return Json { { "key", key }, { "namespace", name_space }, { "ok", stored.has_value() },
            { "value", stored ? *stored : Json(nullptr) } };
    };
    shell.stored_preference_size
        = [kv](std::string const& name_space, std::string const& key) -> Result<std::uint64_t> {
        // Without a size operation the size is reported as 0, which is also what the in-memory
        // store says for an absent preference.
        if (!kv.stored_size)
            return 0;
        return kv.stored_size("preferences", preference_storage_key(name_space, key));
    };
    shell.write_preference
        = [kv, now_ms](std::string const& name_space, std::string const& key, Json const& value) -> JsonResult {
        // The clock is read once so that the stored stamp and the one in the reply are equal.
        auto updated_at = now_ms();
        TRY(kv.put("preferences", preference_storage_key(name_space, key),
            Json { { "updatedAt", updated_at }, { "value", value } }));
        return Json { { "key", key }, { "namespace", name_space }, { "ok", true }, { "updatedAt", updated_at },
            { "value", value } };
    };
    // Whether the preference existed is not reported: with the in-memory store, "ok" is true for
    // an absent one as well.
    shell.remove_preference = [kv](std::string const& name_space, std::string const& key) -> JsonResult {
        TRY(kv.remove("preferences", preference_storage_key(name_space, key)));
        return Json { { "key", key }, { "namespace", name_space }, { "ok", true } };
    };
    shell.cancel_asset_upload = [](std::string const&) {};
    return shell;
}

// Each call creates its own battles, so two servers built this way do not see each other's gifts.
// Within one result, the four operations share the same state and clock.
GameServices own_game_services(std::shared_ptr<Clock const> clock)
{
    // The state is held behind a Guarded wrapper because the operations can be called from several
    // request threads.
    auto games = std::make_shared<Guarded<game::GameStates>>(game::GameStates {}, game::GAME_STATE_LOCK_FAILED);
    // The context points into `games`, which every member keeps alive.
    auto context = std::make_shared<game::GameContext const>(
        game::GameContext { games.get(), clock ? std::move(clock) : system_clock() });
    GameServices services;
    // The lambdas never use games directly. They capture it to keep the object alive, because the
    // context holds a bare pointer to it.
    services.game_state_for_overlay
        = [games, context](OptionalText const& sid) { return game::game_state_for_overlay(*context, sid); };
    services.game_update_config
        = [games, context](Json const& body) { return game::game_update_config(*context, body); };
    services.game_apply_gifts = [games, context](Json const& body) { return game::game_apply_gifts(*context, body); };
    services.game_control = [games, context](Json const& body) { return game::game_control(*context, body); };
    return services;
}

// The key is ignored, so a request for a missing script or image also gets this HTML page and not
// an empty optional.
std::optional<EmbeddedAsset> built_in_index_asset(std::string const&)
{
    return EmbeddedAsset { std::string(BUILT_IN_INDEX), "text/html", "/index.html" };
}

// The options are taken by value because the defaults are written into them before the groups are
// built; the later steps can then use them without testing for gaps.
OverlayServices stand_in_services(StandInOptions options)
{
    // The fixed time 0 makes stamps such as updatedAt repeatable between runs unless the caller
    // supplies a clock function.
    if (!options.now_ms)
        options.now_ms = [] { return static_cast<std::int64_t>(0); };
    // The get operation decides whether a store was supplied. kv and peek are replaced together so
    // that both read the same map, and a caller who passes a store has to pass its matching peek
    // as well.
    if (!options.kv.get) {
        auto memory = memory_kv_store();
        options.kv = std::move(memory.kv);
        options.peek = std::move(memory.peek);
    }
    OverlayServices services;
    // This copy and the one given to the shell lead to the same store, so a put on the kv route
    // under "app_state" changes what load_app_state returns.
    services.kv = options.kv;
    services.shell = kv_shell_services(options.kv, options.peek, options.now_ms);

    auto& live = services.live;
    live.get_tiktok_status = []() -> JsonResult { return status_object(); };
    live.get_tiktok_joins = [](std::optional<std::int64_t>) -> JsonResult {
        return Json { { "clearSeq", 0 }, { "joins", Json::array() }, { "latestSeq", 0 },
            { "status", status_object() } };
    };
    live.get_tiktok_events = [](EventsQuery const&) -> JsonResult {
        return Json { { "eventTotals", Json::object() }, { "joinClearSeq", 0 }, { "joins", Json::array() },
            { "latestJoinSeq", 0 }, { "latestMessageSeq", 0 }, { "messageClearSeq", 0 }, { "messages", Json::array() },
            { "ok", true }, { "status", status_object() } };
    };
    live.get_tiktok_messages = [](MessagesQuery const&) -> Result<std::string> {
        return to_compact_json(Json { { "clearSeq", 0 }, { "eventTotals", Json::object() }, { "latestSeq", 0 },
            { "messages", Json::array() }, { "status", status_object() } });
    };
    // The reply reports one event with sequence 1, but nothing is kept: a following
    // get_tiktok_messages still answers with latestSeq 0 and an empty list.
    live.push_tiktok_test_event = [](std::string const& target, Json const&) -> JsonResult {
        return Json { { "eventType", "message" }, { "events", 1 }, { "latestJoinSeq", 0 }, { "latestSeq", 1 },
            { "ok", true }, { "target", target } };
    };
    live.clear_tiktok_messages = []() -> JsonResult {
        return Json { { "clearSeq", 1 }, { "latestSeq", 0 }, { "ok", true } };
    };
    // A message that is not found is told by "ok" false inside a successful result, so the caller
    // receives a body and not an error.
    live.highlight_tiktok_message = [](std::int64_t, std::optional<Json> const&) -> JsonResult {
        return Json { { "error", "message-not-found" }, { "latestSeq", 0 }, { "ok", false } };
    };
    // A username of nothing but white space is refused in the reply body. Any other is echoed as
    // given, untrimmed, while the status stays "disconnected" because no connection is made.
    live.connect_tiktok = [](std::string const& username) -> JsonResult {
        if (trim_white_space(username).empty())
            return Json { { "error", "TikTok username wajib diisi." }, { "ok", false }, { "status", status_object() } };
        return Json { { "ok", true }, { "status", status_object() }, { "username", username } };
    };
    live.disconnect_tiktok = []() -> JsonResult { return status_object(); };
    live.gift_catalog_json = []() { return Json { { "gifts", Json::array() }, { "ok", true } }; };

    auto& songs = services.songs;
    songs.song_requests_json = [](StoredReadPermit const&) -> JsonResult { return song_request_store(); };
    // Measured from the object that the read returns, so the two cannot drift apart:
    // {"items":[],"updatedAt":0} is 26 bytes.
    songs.stored_song_requests_size
        = []() -> Result<std::uint64_t> { return to_compact_json(song_request_store()).size(); };
    // The id is the same for each request and nothing is stored, so a later read of the store
    // still shows no items.
    songs.add_song_request = [](SongRequestForm const& form) -> JsonResult {
        return Json { { "artist", form.artist }, { "id", "stand-in" }, { "source", form.source },
            { "status", form.status }, { "title", form.title } };
    };
    songs.apply_song_request_action = [](Json const&) -> JsonResult { return song_request_store(); };
    songs.reset_song_requests = []() -> JsonResult { return song_request_store(); };
    songs.public_song_request_settings = []() -> JsonResult { return song_request_settings(); };
    songs.save_song_request_settings = [](Json const&) -> JsonResult { return song_request_settings(); };
    songs.clear_groq_api_key = []() -> JsonResult { return song_request_settings(); };
    songs.run_song_request_test_trigger = []() -> JsonResult { return Json { { "ok", true } }; };
    songs.get_youtube_queue_state = []() -> JsonResult { return player_state(); };
    songs.add_youtube_track = [](Json const&) -> JsonResult {
        return Json { { "ok", true }, { "state", player_state() } };
    };
    songs.clear_youtube_queue = [](bool) -> JsonResult { return player_state(); };
    songs.youtube_playback_control = [](Json const&) -> JsonResult {
        return Json { { "ok", true }, { "state", player_state() } };
    };
    songs.get_youtube_player_visuals = []() -> JsonResult { return Json { { "ok", true } }; };
    songs.advance_youtube_queue = [](Json const&) -> JsonResult { return player_state(); };
    // The application's own rule: the trigger test route answers as it does in the program.
    songs.parse_youtube_trigger_comment = [](std::string const& comment, std::string const& prefix) {
        return song_requests::parse_youtube_trigger_comment(comment, prefix);
    };
    auto data_dir = options.data_dir;
    // The folders are made when the operation is called, not when the services are built. An empty
    // data_dir leaves a relative path, which puts them under the working directory.
    songs.youtube_audio_cache_dir = [data_dir] { return cache_folder(data_dir / "cache" / "youtube" / "audio"); };
    songs.youtube_thumb_cache_dir = [data_dir] { return cache_folder(data_dir / "cache" / "youtube" / "thumbs"); };

    services.game = own_game_services(options.clock);

    auto& cloud = services.cloud;
    cloud.check_app_update = [now_ms = options.now_ms](OptionalText const& current_version,
                                 OptionalText const& platform, OptionalText const& arch) -> JsonResult {
        // No cloud stands behind this server: the check answers what it was asked, as one that found nothing.
        return Json { { "arch", trimmed_or(arch, "x64") }, { "checkedAt", now_ms() },
            { "currentVersion", trimmed_or(current_version, "") }, { "platform", trimmed_or(platform, "windows") } };
    };
    cloud.overlay_package_catalog = []() -> JsonResult { return Json { { "packages", Json::array() } }; };
    cloud.package_runtime_config = [](std::string const&) {
        return ok_reply(Json { { "config", nullptr }, { "ok", true } });
    };
    // An empty optional means there is no response from here, which differs from an answer with an
    // error status.
    cloud.serve_package_asset = [](OverlayRequest const&) -> std::optional<OverlayResponse> { return std::nullopt; };
    cloud.sync_overlay_packages = [](std::optional<bool>) -> JsonResult {
        return Json { { "installed", Json::array() }, { "ok", true } };
    };
    cloud.serve_package_page = [](OverlayRequest const&) -> std::optional<OverlayResponse> { return std::nullopt; };
    cloud.download_notif_sound = [](std::string const&) -> Result<DownloadedSound> {
        // A tiny silent MPEG frame header stands in for a downloaded sound.
        return DownloadedSound { "audio/mpeg", std::string("\xFF\xFB\x90\x00", 4) };
    };

    services.assets.resolve_asset = built_in_index_asset;

    // With no data folder the message is dropped, so a server without one writes no log file.
    // Lines are stamped by the system clock even when the options carry another clock for the
    // battles.
    services.append_log_line = [data_dir](std::string const& message) {
        if (!data_dir.empty())
            append_log_line(data_dir, *system_clock(), message);
    };
    return services;
}

}
