/*
 * Finds a command by name in a fixed table, reads its arguments and sends one answer through the
 * call's responder. A prepare function reads the arguments and returns a body that holds its own
 * copies; the body fetches what it needs from the app only when it runs. Sync commands are
 * prepared inside invoke_handler, and their bodies then run there or on the body queue, while
 * Async commands are both prepared and run on the async queue. Refused arguments, failed results
 * and exceptions all end as error answers to the same call.
 */
#include "shell/commands.hpp"

#include "cloud/notif_sound.hpp"
#include "cloud/package_sync.hpp"
#include "cloud/remote_config.hpp"
#include "cloud/update_check.hpp"
#include "common/log.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "live_session/clear_highlight.hpp"
#include "live_session/connect.hpp"
#include "live_session/hotkeys.hpp"
#include "live_session/queries.hpp"
#include "live_session/test_events.hpp"
#include "overlay_server/asset_pieces.hpp"
#include "overlay_server/static_assets.hpp"
#include "overlay_server/uploads.hpp"
#include "shell/app.hpp"
#include "shell/dashboard_watchdog.hpp"
#include "shell/desktop_state.hpp"
#include "shell/dock_links.hpp"
#include "shell/settings_status.hpp"
#include "store/live_stats.hpp"
#include "store/preferences.hpp"

#include <array>
#include <exception>
#include <fmt/format.h>

namespace vanto {

namespace {

using live_session::LiveSessionHandle;

// Shared by the lookups of the state, the overlay context, the live session and the cloud context,
// so the page cannot tell from the text which of them was absent.
constexpr char const* STATE_NOT_MANAGED = "DesktopState is not managed yet.";
// Key presses run in a process of the program's own file (/proc/self/exe).
constexpr char const* PROGRAM_FILE_UNKNOWN_TEXT = "Key presser is not available: the program file cannot be found.";
// The answer to a call whose work threw, worded like the bridge's "Command {name} not found".
constexpr char const* COMMAND_FAILED = "Command {} failed";

// Only the text of the error goes on to the page. On success the JSON is moved out, not copied.
CommandReply reply_of(Result<Json> result)
{
    if (!result)
        return std::unexpected(result.error().text());
    return std::move(*result);
}

// For work that has nothing to hand back: success is answered with JSON null.
CommandReply null_reply(Result<void> result)
{
    if (!result)
        return std::unexpected(result.error().text());
    return Json(nullptr);
}

// Crosses from one JSON type to the other by writing the record as text and parsing it again, so
// the cost grows with the size of the record.
Json to_json(OrderedJson const& record) { return Json::parse(record.dump()); }

// The four cloud records keep the member order they declare on their way to the page.
CommandAnswer ordered_reply_of(Result<OrderedJson> result)
{
    if (!result)
        return std::unexpected(result.error().text());
    return CommandValue(std::move(*result));
}

// The returned pointer shares ownership, so the state stays alive for as long as the caller holds
// the result, even if the app lets go of it meanwhile.
Result<std::shared_ptr<DesktopState>> require_state(ShellHandle const& app)
{
    auto state = app->state();
    if (!state)
        return fail_message(STATE_NOT_MANAGED);
    return state;
}

Result<std::shared_ptr<overlay::OverlayContext const>> require_overlay(ShellHandle const& app)
{
    auto context = app->overlay_context();
    if (!context)
        return fail_message(STATE_NOT_MANAGED);
    return context;
}

// Runs `body` with the shared state, turning a missing state into its error text.
template<class Body> PreparedBody with_state(ShellHandle const& app, Body body)
{
    // The state is looked up when the body runs, not when it is prepared. A call prepared before
    // the state exists can thus still succeed if the state is there by the time its turn comes.
    return [app, body = std::move(body)]() -> CommandReply {
        auto state = require_state(app);
        if (!state)
            return std::unexpected(state.error().text());
        return body(**state);
    };
}

// Runs `body` with the live session, turning a missing one into the missing state's text.
template<class Body> PreparedBody with_live_session(ShellHandle const& app, Body body)
{
    // The body receives the shared handle and not a plain reference, because connecting and
    // disconnecting pass the handle itself on.
    return [app, body = std::move(body)]() -> CommandReply {
        auto live = app->live_session();
        if (!live)
            return std::unexpected(std::string(STATE_NOT_MANAGED));
        return body(live);
    };
}

template<class Body> PreparedBody with_overlay(ShellHandle const& app, Body body)
{
    // The same late lookup as with_state, but for the overlay context, which bodies see as const.
    return [app, body = std::move(body)]() -> CommandReply {
        auto context = require_overlay(app);
        if (!context)
            return std::unexpected(context.error().text());
        return body(**context);
    };
}

// Dashboard state and status.

ArgumentResult<PreparedBody> get_app_state(ShellHandle const& app, CommandArguments const& arguments)
{
    auto session_id = TRY(arguments.optional_text("sessionId"));
    // The id is captured by value because the body may run on a queue after the arguments object
    // is gone. The other prepare functions copy what they read for the same reason.
    return with_state(app, [session_id](DesktopState& state) { return reply_of(state.load_dashboard(session_id)); });
}

ArgumentResult<PreparedBody> save_app_state(ShellHandle const& app, CommandArguments const& arguments)
{
    // The session id may be missing or null, but the document key must be present. An explicit
    // null document is let through to store_dashboard.
    auto session_id = TRY(arguments.optional_text("sessionId"));
    auto document = TRY(arguments.value("stateValue"));
    return with_state(app, [session_id, document = std::move(document)](DesktopState& state) {
        return reply_of(state.store_dashboard(session_id, document));
    });
}

// The members are checked as the route checks its body, so that both refuse the same changes
// with the same words.
ArgumentResult<PreparedBody> patch_app_state(ShellHandle const& app, CommandArguments const& arguments)
{
    auto session_id = TRY(arguments.optional_text("sessionId"));
    // The braces are evaluated from left to right, so a call lacking both "page" and "seq" is
    // refused for "page". The three values may be of any JSON kind here, null included; only their
    // absence is refused at this point.
    Json change { { "page", TRY(arguments.value("page")) }, { "seq", TRY(arguments.value("seq")) },
        { "patch", TRY(arguments.value("patch")) } };
    // The member is added only for a value other than null, so patch_dashboard sees no "heard" at
    // all both when the page left it out and when it sent null.
    if (auto heard = TRY(arguments.optional_value("heard")))
        change["heard"] = std::move(*heard);
    return with_state(app, [session_id, change = std::move(change)](DesktopState& state) {
        return reply_of(state.patch_dashboard(session_id, change));
    });
}

ArgumentResult<PreparedBody> get_app_state_kept(ShellHandle const& app, CommandArguments const& arguments)
{
    auto session_id = TRY(arguments.optional_text("sessionId"));
    auto page = TRY(arguments.optional_text("page"));
    return with_state(app, [session_id, page](DesktopState& state) -> CommandReply {
        return state.kept_dashboard_changes(session_id, page);
    });
}

ArgumentResult<PreparedBody> get_settings_status(ShellHandle const& app, CommandArguments const& arguments)
{
    auto session_id = TRY(arguments.optional_text("sessionId"));
    // The app is captured beside the state because the client identity, the later() object and the
    // cloud address come from it and not from DesktopState.
    return with_state(app, [app, session_id](DesktopState& state) {
        return reply_of(build_settings_status(state.read_store(), state.store(), app->client_identity(), app->later(),
            session_id, app->options().cloud_base_url));
    });
}

ArgumentResult<PreparedBody> notify_dashboard_ready(ShellHandle const& app, CommandArguments const&)
{
    // Does not go through with_state, so the page can report itself ready before the state exists.
    // The heartbeat below is built the same way.
    return [app]() -> CommandReply {
        mark_dashboard_ready(*app);
        return Json(nullptr);
    };
}

ArgumentResult<PreparedBody> notify_dashboard_heartbeat(ShellHandle const& app, CommandArguments const&)
{
    return [app]() -> CommandReply {
        record_dashboard_heartbeat(*app);
        return Json(nullptr);
    };
}

// Preferences.

ArgumentResult<PreparedBody> get_preference(ShellHandle const& app, CommandArguments const& arguments)
{
    auto name_space = TRY(arguments.text("namespace"));
    auto key = TRY(arguments.text("key"));
    return with_state(app, [name_space, key](DesktopState& state) {
        return reply_of(store::read_preference(state.read_store(), name_space, key));
    });
}

ArgumentResult<PreparedBody> set_preference(ShellHandle const& app, CommandArguments const& arguments)
{
    auto name_space = TRY(arguments.text("namespace"));
    auto key = TRY(arguments.text("key"));
    // Null is a value that can be passed on for storing; only a call without the "value" key is
    // refused.
    auto value = TRY(arguments.value("value"));
    return with_state(app, [name_space, key, value = std::move(value)](DesktopState& state) {
        return reply_of(store::write_preference(state.store(), name_space, key, value));
    });
}

ArgumentResult<PreparedBody> delete_preference(ShellHandle const& app, CommandArguments const& arguments)
{
    auto name_space = TRY(arguments.text("namespace"));
    auto key = TRY(arguments.text("key"));
    return with_state(app, [name_space, key](DesktopState& state) {
        return reply_of(store::remove_preference(state.store(), name_space, key));
    });
}

// Assets.

// Runs an upload that may write a file: no sweep runs meanwhile, and the file it answers is held
// before the next sweep may run, so that a save landing before the page's own save names it never
// takes it for an unnamed one. `stored` answers nothing while the upload is not finished.
template<class Store> CommandReply run_upload(ShellHandle const& app, Store stored)
{
    // A missing state does not stop the upload, it only leaves out the sweep bookkeeping. The
    // pointer is declared before `running` so that it is released after it: the running upload
    // refers to a member of the state.
    auto state = app->state();
    std::optional<UploadSweep::RunningUpload> running;
    // Registered before any work starts. On the early returns below, and if the upload throws, the
    // destructor ends the registration.
    if (state)
        running.emplace(state->uploads);
    auto uploaded = stored();
    if (!uploaded)
        return std::unexpected(uploaded.error().text());
    // Success without a file: the upload has taken a piece but is not complete. The page gets null
    // and there is no file to hold yet.
    if (!*uploaded)
        return Json(nullptr);
    // The order matters: the new file is noted with its time first, then the running upload ends,
    // and only then is a sweep started. Ending it before the file is noted would let a sweep see a
    // file nobody holds, and sweeping before it ends would meet this upload's own registration.
    if (state) {
        running->written((*uploaded)->source_path, state->clock->monotonic_ms());
        running.reset();
        state->sweep_uploads();
    }
    return to_json((*uploaded)->to_json());
}

ArgumentResult<PreparedBody> upload_asset(ShellHandle const& app, CommandArguments const& arguments)
{
    auto input = TRY(arguments.upload_asset_input("input"));
    return with_overlay(app, [app, input = std::move(input)](overlay::OverlayContext const& context) {
        // Capturing by reference is enough because run_upload calls the lambda before it returns,
        // while the context and the input are still there.
        return run_upload(app, [&]() -> Result<std::optional<overlay::UploadedAsset>> {
            // A whole upload is finished once it succeeds, so the asset is wrapped in a filled
            // optional and the null answer of run_upload does not arise here.
            return std::optional(TRY(overlay::upload_asset_body(context, input)));
        });
    });
}

// A file of any size within the limit goes up in pieces, so that no call holds the page or the
// program's memory for long: the program names the upload, takes its pieces in order and
// answers the last with the stored file.
ArgumentResult<PreparedBody> begin_asset_upload(ShellHandle const& app, CommandArguments const& arguments)
{
    // The fields are read one by one and the first refused one ends the reading, so the page hears
    // of one bad field per call.
    overlay::AssetUploadStart start;
    start.session_id = TRY(arguments.optional_text("sessionId"));
    start.item_id = TRY(arguments.text("itemId"));
    start.kind = TRY(arguments.text("kind"));
    start.filename = TRY(arguments.text("filename"));
    start.size = TRY(arguments.integer("size"));
    return with_overlay(app, [app, start = std::move(start)](overlay::OverlayContext const& context) -> CommandReply {
        // The pieces are kept by the app and not by the body, since the calls that follow must
        // find the upload again. The id returned here is what the page sends as "uploadId" with
        // each piece or to cancel.
        auto id = app->asset_pieces().begin(context, start);
        if (!id)
            return std::unexpected(id.error().text());
        return Json(*id);
    });
}

ArgumentResult<PreparedBody> send_asset_piece(ShellHandle const& app, CommandArguments const& arguments)
{
    // The base64 text is taken as it is and stays encoded until add gets it, so a fault in the
    // encoding is not reported as an argument error.
    auto upload_id = TRY(arguments.text("uploadId"));
    auto offset = TRY(arguments.integer("offset"));
    auto bytes_base64 = TRY(arguments.text("bytesBase64"));
    return with_overlay(
        app, [app, upload_id, offset, bytes_base64 = std::move(bytes_base64)](overlay::OverlayContext const& context) {
            // The last piece renames the file into place: from then on it is an upload's file.
            return run_upload(app, [&] { return app->asset_pieces().add(context, upload_id, offset, bytes_base64); });
        });
}

ArgumentResult<PreparedBody> cancel_asset_upload(ShellHandle const& app, CommandArguments const& arguments)
{
    auto upload_id = TRY(arguments.text("uploadId"));
    // Needs no overlay context, so a cancel is not refused for want of one. The null answer does
    // not tell the page whether the id named an upload.
    return [app, upload_id]() -> CommandReply {
        app->asset_pieces().cancel(upload_id);
        return Json(nullptr);
    };
}

// Live session: the same bodies the overlay routes call.

ArgumentResult<PreparedBody> connect_tiktok(ShellHandle const& app, CommandArguments const& arguments)
{
    auto username = TRY(arguments.text("username"));
    // Passes the handle itself, as disconnect does. The other live session commands lend the
    // session only for the length of the call.
    return with_live_session(app, [username](LiveSessionHandle const& live) {
        return reply_of(live_session::connect_tiktok_body(live, username));
    });
}

ArgumentResult<PreparedBody> disconnect_tiktok(ShellHandle const& app, CommandArguments const&)
{
    return with_live_session(
        app, [](LiveSessionHandle const& live) { return reply_of(live_session::disconnect_tiktok_body(live)); });
}

ArgumentResult<PreparedBody> get_tiktok_status(ShellHandle const& app, CommandArguments const&)
{
    return with_live_session(
        app, [](LiveSessionHandle const& live) { return reply_of(live_session::get_tiktok_status_body(*live)); });
}

ArgumentResult<PreparedBody> get_tiktok_messages(ShellHandle const& app, CommandArguments const& arguments)
{
    // No defaults are chosen here: a filter that is missing or null reaches the query as an empty
    // optional. An empty "events" array is different, as it arrives as a list with no names in it.
    live_session::MessagesQueryArgs query;
    query.since = TRY(arguments.optional_integer("since"));
    query.events = TRY(arguments.optional_text_list("events"));
    query.event_type = TRY(arguments.optional_text("eventType"));
    query.limit = TRY(arguments.optional_integer("limit"));
    query.offset = TRY(arguments.optional_integer("offset"));
    return with_live_session(app, [query = std::move(query)](LiveSessionHandle const& live) {
        return reply_of(live_session::get_tiktok_messages_body(*live, query));
    });
}

ArgumentResult<PreparedBody> get_tiktok_joins(ShellHandle const& app, CommandArguments const& arguments)
{
    auto since = TRY(arguments.optional_integer("since"));
    return with_live_session(app,
        [since](LiveSessionHandle const& live) { return reply_of(live_session::get_tiktok_joins_body(*live, since)); });
}

ArgumentResult<PreparedBody> push_tiktok_test_event(ShellHandle const& app, CommandArguments const& arguments)
{
    auto target = TRY(arguments.text("target"));
    auto options = TRY(arguments.optional_value("options"));
    return with_live_session(app, [target, options = std::move(options)](LiveSessionHandle const& live) {
        // Missing or null options become an empty object, so the body need not tell those cases
        // apart. Any other value, even one that is not an object, is passed on unchanged.
        return reply_of(live_session::push_tiktok_test_event_body(*live, target, options.value_or(Json::object())));
    });
}

ArgumentResult<PreparedBody> clear_tiktok_messages(ShellHandle const& app, CommandArguments const&)
{
    return with_live_session(
        app, [](LiveSessionHandle const& live) { return reply_of(live_session::clear_tiktok_messages_body(*live)); });
}

ArgumentResult<PreparedBody> highlight_tiktok_message(ShellHandle const& app, CommandArguments const& arguments)
{
    auto seq = TRY(arguments.integer("seq"));
    auto message = TRY(arguments.optional_value("message"));
    // The message stays optional, so the body can tell a call that brought one from a call that
    // gave only the seq.
    return with_live_session(app, [seq, message = std::move(message)](LiveSessionHandle const& live) {
        return reply_of(live_session::highlight_tiktok_message_body(*live, seq, message));
    });
}

ArgumentResult<PreparedBody> simulate_tiktok_hotkey(ShellHandle const& app, CommandArguments const& arguments)
{
    auto hotkey = TRY(arguments.text("hotkey"));
    // The press is a process of this program's own file; the application's stop kills it.
    return [hotkey, stop = app->background().stop_token()]() {
        // Looked up anew for each press. Without a path there is no process to start, so the call
        // fails before a key presser is made.
        auto program = running_program_path();
        if (!program)
            return reply_of(fail_message(PROGRAM_FILE_UNKNOWN_TEXT));
        return reply_of(
            live_session::simulate_tiktok_hotkey_body(hotkey, live_session::platform_key_presser(*program, stop)));
    };
}

// Live events and statistics.

ArgumentResult<PreparedBody> record_live_event(ShellHandle const& app, CommandArguments const& arguments)
{
    auto event = TRY(arguments.value("event"));
    return with_state(app, [event = std::move(event)](DesktopState& state) {
        return reply_of(store::save_live_event_and_stats(state.store(), event));
    });
}

ArgumentResult<PreparedBody> get_live_stats(ShellHandle const& app, CommandArguments const& arguments)
{
    auto live_session_id = TRY(arguments.optional_text("liveSessionId"));
    return with_state(app, [live_session_id](DesktopState& state) {
        // The view points into the string held by the lambda, which lives until the query has
        // returned. An empty optional passes on that the page named no live session.
        std::optional<std::string_view> id;
        if (live_session_id)
            id = *live_session_id;
        return reply_of(store::query_live_stats(state.store(), id));
    });
}

// Cloud services.

// The cloud services' slice, or the command's failure text before set-up has built it.
Result<std::shared_ptr<cloud::CloudContext const>> cloud_context_of(ShellHandle const& app)
{
    auto context = app->cloud_context();
    if (!context)
        return fail_message(STATE_NOT_MANAGED);
    return context;
}

ArgumentResult<PreparedBody> check_app_update(ShellHandle const& app, CommandArguments const& arguments)
{
    auto current_version = TRY(arguments.optional_text("currentVersion"));
    auto platform = TRY(arguments.optional_text("platform"));
    auto arch = TRY(arguments.optional_text("arch"));
    // Answers a plain CommandReply, unlike the four commands after it, whose records go through
    // ordered_reply_of.
    return [app, current_version, platform, arch]() -> CommandReply {
        auto context = cloud_context_of(app);
        if (!context)
            return std::unexpected(context.error().text());
        auto info = cloud::check_app_update_body(**context, current_version, platform, arch);
        if (!info)
            return std::unexpected(info.error().text());
        return std::move(*info);
    };
}

ArgumentResult<PreparedBody> sync_remote_config(ShellHandle const& app, CommandArguments const& arguments)
{
    auto force = TRY(arguments.optional_boolean("force"));
    return [app, force]() -> CommandAnswer {
        auto context = cloud_context_of(app);
        if (!context)
            return std::unexpected(context.error().text());
        // Missing and null both count as false, so a forced sync happens only when the page sends
        // true.
        return ordered_reply_of(cloud::sync_remote_config_body(**context, force.value_or(false)));
    };
}

ArgumentResult<PreparedBody> get_theme_catalog(ShellHandle const& app, CommandArguments const&)
{
    return [app]() -> CommandAnswer {
        auto context = cloud_context_of(app);
        if (!context)
            return std::unexpected(context.error().text());
        // Hands over only the store of the cloud context, where the sync commands get the whole
        // context.
        return ordered_reply_of(cloud::get_theme_catalog_body((*context)->store));
    };
}

ArgumentResult<PreparedBody> sync_overlay_packages(ShellHandle const& app, CommandArguments const& arguments)
{
    auto force = TRY(arguments.optional_boolean("force"));
    return [app, force]() -> CommandAnswer {
        auto context = cloud_context_of(app);
        if (!context)
            return std::unexpected(context.error().text());
        return ordered_reply_of(cloud::sync_overlay_packages_body(**context, force.value_or(false)));
    };
}

ArgumentResult<PreparedBody> get_overlay_package_catalog(ShellHandle const& app, CommandArguments const&)
{
    return [app]() -> CommandAnswer {
        auto context = cloud_context_of(app);
        if (!context)
            return std::unexpected(context.error().text());
        return ordered_reply_of(cloud::get_overlay_package_catalog_body((*context)->store));
    };
}

ArgumentResult<PreparedBody> play_notif_sound(ShellHandle const& app, CommandArguments const& arguments)
{
    auto source = TRY(arguments.text("src"));
    // Read for its check: a call whose volume is missing or not a number is refused before any
    // body is made.
    auto volume = TRY(arguments.number("volume"));
    (void)volume;
    return [app, source]() -> CommandReply {
        auto context = cloud_context_of(app);
        if (!context)
            return std::unexpected(context.error().text());
        return std::unexpected(cloud::play_notif_sound_body((*context)->data_dir, source));
    };
}

// Overlay server, windows and the operating system.

ArgumentResult<PreparedBody> get_local_domain_status(ShellHandle const& app, CommandArguments const&)
{
    return with_overlay(app, [](overlay::OverlayContext const& context) -> CommandReply {
        return overlay::get_local_domain_status_body(context);
    });
}

ArgumentResult<PreparedBody> open_external_url(ShellHandle const& app, CommandArguments const& arguments)
{
    auto url = TRY(arguments.text("url"));
    // Captures the URL exactly as the page sent it. Here only its being a string is checked; what
    // may be opened is decided by open_external_url_body.
    return [app, url]() { return null_reply(open_external_url_body(*app, url)); };
}

ArgumentResult<PreparedBody> open_dock_control(ShellHandle const& app, CommandArguments const&)
{
    return [app]() { return null_reply(open_dock_window(*app)); };
}

using enum CommandRuns;
using enum BodyPlace;

// Each row gives the name, how the command runs, where its body runs and its prepare function. The
// place counts only for Sync rows, because an Async body stays on the async queue. The array size
// must follow the number of rows: too small does not compile, too large leaves empty entries at
// the end. An EventLoop body runs inside invoke_handler and holds up its caller, so work that
// waits belongs on a queue.
constexpr std::array<CommandEntry, 34> COMMANDS = { {
    { "get_app_state", Sync, BodyQueue, get_app_state },
    { "save_app_state", Sync, BodyQueue, save_app_state },
    // Beside the body queue, whose commands may each wait 5 s for a held database: a page hears
    // within about a second whether its change was stored or kept. Two changes of one page that
    // pass each other are ordered by their seq.
    { "patch_app_state", Async, BodyQueue, patch_app_state },
    { "get_app_state_kept", Async, BodyQueue, get_app_state_kept },
    { "get_settings_status", Sync, BodyQueue, get_settings_status },
    { "notify_dashboard_ready", Sync, EventLoop, notify_dashboard_ready },
    { "notify_dashboard_heartbeat", Sync, EventLoop, notify_dashboard_heartbeat },
    { "get_preference", Sync, BodyQueue, get_preference },
    { "set_preference", Sync, BodyQueue, set_preference },
    { "delete_preference", Sync, BodyQueue, delete_preference },
    { "upload_asset", Sync, BodyQueue, upload_asset },
    { "begin_asset_upload", Sync, BodyQueue, begin_asset_upload },
    { "send_asset_piece", Sync, BodyQueue, send_asset_piece },
    { "cancel_asset_upload", Sync, BodyQueue, cancel_asset_upload },
    { "connect_tiktok", Async, BodyQueue, connect_tiktok },
    { "disconnect_tiktok", Sync, BodyQueue, disconnect_tiktok },
    { "get_tiktok_status", Sync, BodyQueue, get_tiktok_status },
    { "get_tiktok_messages", Sync, BodyQueue, get_tiktok_messages },
    { "get_tiktok_joins", Sync, BodyQueue, get_tiktok_joins },
    { "push_tiktok_test_event", Sync, BodyQueue, push_tiktok_test_event },
    { "clear_tiktok_messages", Sync, BodyQueue, clear_tiktok_messages },
    { "highlight_tiktok_message", Sync, BodyQueue, highlight_tiktok_message },
    { "simulate_tiktok_hotkey", Sync, BodyQueue, simulate_tiktok_hotkey },
    { "record_live_event", Sync, BodyQueue, record_live_event },
    { "get_live_stats", Sync, BodyQueue, get_live_stats },
    { "check_app_update", Async, BodyQueue, check_app_update },
    { "sync_remote_config", Async, BodyQueue, sync_remote_config },
    { "get_theme_catalog", Sync, BodyQueue, get_theme_catalog },
    { "sync_overlay_packages", Async, BodyQueue, sync_overlay_packages },
    { "get_overlay_package_catalog", Sync, BodyQueue, get_overlay_package_catalog },
    { "play_notif_sound", Async, BodyQueue, play_notif_sound },
    { "get_local_domain_status", Sync, EventLoop, get_local_domain_status },
    { "open_external_url", Sync, BodyQueue, open_external_url },
    { "open_dock_control", Sync, EventLoop, open_dock_control },
} };

// Room beside the file for the upload's other fields and the call's own JSON.
constexpr std::size_t UPLOAD_FIELDS_ROOM = 64 * 1024;

// The body finishes before the responder is touched. If it throws, nothing has been answered yet
// and answer_thrown can still reject the call.
void run_prepared(PreparedBody const& body, CommandResponder const& responder) { responder.reply(body()); }

// The whole of an Async command, run on its queue. Even a refused argument is therefore answered
// from there, after invoke_handler has returned.
void read_and_run(
    ShellHandle const& app, CommandEntry const& entry, CommandCall const& call, CommandResponder const& responder)
{
    // Refers to the JSON inside `call`, so the call must live until prepare has returned. The
    // posted work keeps its own copy for this.
    CommandArguments arguments(entry.name, call.arguments);
    auto body = entry.prepare(app, arguments);
    if (!body) {
        responder.reject(std::move(body).error());
        return;
    }
    run_prepared(*body, responder);
}

// A call whose argument reading or body threw: the page gets the fixed failure text, never
// the exception's own words (they may quote the page's input or a path), and the log says
// which command failed and what was thrown. A call already answered keeps its answer.
void answer_thrown(
    ShellApp const& app, std::string_view name, CommandResponder const& responder, std::exception_ptr const& error)
{
    // Logs the name of the thrown type only, so the exception's message stays out of the log as
    // well.
    app.log(fmt::format("command {} failed: {} thrown", name, thrown_type_name(error)));
    responder.reject(command_failed_text(name));
}

}

// Adding 2 before dividing rounds up to whole groups of three: 10 bytes give 12 / 3 * 4 = 16
// characters, 9 bytes give 11 / 3 = 3 groups and 12 characters. The room for the other fields adds
// 65536 on top. Only the upload in one call is listed; uploads in pieces are not.
std::vector<LargeCommand> large_commands()
{
    // The file travels as base64: four characters for every three bytes, the last three padded.
    constexpr std::size_t upload_text = (overlay::MAX_UPLOAD_BYTES + 2) / 3 * 4 + UPLOAD_FIELDS_ROOM;
    // A whole upload holds its file several times over while it is read and written.
    return { LargeCommand {
        "upload_asset", upload_text, overlay::UPLOADS_AT_ONCE, overlay::UPLOAD_TOO_LARGE, overlay::UPLOAD_BUSY } };
}

// The span views the constant table, which lasts as long as the program, so callers may keep it.
std::span<CommandEntry const> command_table() { return COMMANDS; }

// Compares whole names, case included, and answers null for an unknown one. The pointer leads into
// the constant table, which is why queued work can hold it without owning anything.
CommandEntry const* find_command(std::string_view name)
{
    for (auto const& entry : COMMANDS) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

std::string command_failed_text(std::string_view name) { return fmt::format(COMMAND_FAILED, name); }

void post_command_work(ShellHandle const& app, TaskQueue& queue, std::string_view name,
    CommandResponder const& responder, std::function<void()> work)
{
    // The second function handles what the work throws. It keeps its own copy of the name, since
    // the view may be gone by the time the queue gets there, and a responder of its own, so the
    // page gets an answer even when the work fails halfway.
    queue.post(std::move(work), [app, name = std::string(name), responder](std::exception_ptr const& error) {
        answer_thrown(*app, name, responder, error);
    });
}

// Answers No only for an unknown name, and then the responder has not been used, so the reply is
// left to the caller. Yes means that this call is being taken care of: the answer may already have
// been sent or may still come from a queue.
CommandHandled invoke_handler(
    std::shared_ptr<ShellApp> const& app, CommandCall const& call, CommandResponder const& responder)
{
    auto const* entry = find_command(call.command);
    if (!entry)
        return CommandHandled::No;

    // The call and the responder are copied into the work because it may outlive this function.
    // Nothing is read from the arguments here, so a large call costs this thread no more than the
    // copy.
    if (entry->runs == CommandRuns::Async) {
        post_command_work(app, app->async_queue(), entry->name, responder,
            [app, entry, call, responder] { read_and_run(app, *entry, call, responder); });
        return CommandHandled::Yes;
    }

    // Covers what happens on this thread: reading the arguments, an EventLoop body and the posting
    // itself. What a queued body throws later is caught by the queue and reaches answer_thrown
    // through post_command_work.
    try {
        CommandArguments arguments(entry->name, call.arguments);
        auto body = entry->prepare(app, arguments);
        if (!body) {
            // Sent at once, so a refusal can reach the page before the answers of earlier calls
            // that still wait in the body queue.
            responder.reject(std::move(body).error());
            return CommandHandled::Yes;
        }
        if (entry->place == BodyPlace::EventLoop) {
            run_prepared(*body, responder);
            return CommandHandled::Yes;
        }
        // The prepared body owns all it needs, so the call is not copied, unlike on the Async
        // path. Posting before returning means that Sync calls made one after another enter the
        // queue in that order.
        post_command_work(app, app->body_queue(), entry->name, responder,
            [body = std::move(*body), responder] { run_prepared(body, responder); });
    } catch (...) {
        answer_thrown(*app, entry->name, responder, std::current_exception());
    }
    return CommandHandled::Yes;
}

}
