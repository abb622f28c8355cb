/*
 * Answers the server's HTTP API by finding a request's method and path in one constant table and
 * calling that row's function, which turns service results into a RouteOutcome. Rows that read a
 * stored document name which one; stored_document_read reports it, and overlay_router must then be
 * handed a permit for that same read. Requests that match no row end in a JSON 404 under "/api/"
 * and are otherwise left to the caller. The file and sound routes share one handling of Range
 * headers. shared_reply_key works beside the table: its writers must follow what the matching rows
 * read of a request.
 */
#include "overlay_server/router.hpp"

#include "common/http_contract.hpp"
#include "common/mime_type.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "overlay_server/detail/document_routes.hpp"
#include "overlay_server/detail/route_outcome.hpp"
#include "overlay_server/dock_audio_lease.hpp"
#include "overlay_server/overlay_config.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/static_assets.hpp"
#include "overlay_server/uploads.hpp"

#include <fmt/format.h>
#include <limits>
#include <new>

namespace vanto::overlay {

namespace {

using namespace detail;

using Handler = RouteOutcome (*)(OverlayContext const&, OverlayRequest const&);
// A route that reads a stored document: it is called only with the permit of that read.
using StoredReadHandler = RouteOutcome (*)(OverlayContext const&, OverlayRequest const&, StoredReadPermit const&);

// The failure of a route that reads a stored document, asked without the permit of its read.
constexpr char const* STORED_READ_NOT_CHARGED = "stored-read-not-charged";

// One row of the route table. The constructor chosen decides the kind of row: without a
// StoredDocumentRead the handler goes into `plain`, with one into `reading`, so a row holds one
// handler and the other pointer stays null.
struct Route {
    // A route that reads none of the stored documents.
    constexpr Route(std::string_view method, std::string_view path, Handler handler)
        : method(method)
        , path(path)
        , plain(handler)
    {
    }
    // Naming the read here is what makes the row ask for a permit: `answer` compares the permit
    // with this value, and stored_document_read hands the same value out beforehand.
    constexpr Route(std::string_view method, std::string_view path, StoredDocumentRead read, StoredReadHandler handler)
        : method(method)
        , path(path)
        , read(read)
        , reading(handler)
    {
    }

    // A path that ends in '/' takes itself and every path below it (the item's name following).
    bool takes(std::string_view method_taken, std::string_view path_taken) const
    {
        // Methods are compared letter for letter, so HEAD has to be turned into GET by
        // routed_method before it comes here.
        if (method != method_taken)
            return false;
        // For example "/api/youtube/audio/" takes "/api/youtube/audio/a.mp3" and also the bare
        // "/api/youtube/audio/" with an empty name, which the handler has to deal with;
        // "/api/state" does not take "/api/state/kept", which has its own row.
        return path.ends_with('/') ? path_taken.starts_with(path) : path_taken == path;
    }

    // Runs the row's handler. The permit matters only to rows that read a stored document; a plain
    // row ignores whatever is passed.
    RouteOutcome answer(OverlayContext const& context, OverlayRequest const& request,
        std::optional<StoredReadPermit> const& permit) const
    {
        if (plain)
            return plain(context, request);
        // A permit for another document is as good as none: one taken for Preference does not open
        // Dashboard. The route fails before its handler runs, so no document is read without its
        // own permit.
        if (!permit || permit->read() != read)
            return RouteOutcome::failed(STORED_READ_NOT_CHARGED);
        return reading(context, request, *permit);
    }

    std::string_view method;
    std::string_view path;
    // Stays None for a plain row, which is how reads_stored_document tells the two kinds apart.
    StoredDocumentRead read = StoredDocumentRead::None;
    // Tested first by `answer`; when it is null, `reading` is the handler to call.
    Handler plain = nullptr;
    StoredReadHandler reading = nullptr;
};

// "seq" as a JSON number written without fraction, within the signed 64-bit range; else 0.
std::int64_t body_seq(Json const& body)
{
    if (!body.is_object())
        return 0;
    auto found = body.find("seq");
    if (found == body.end())
        return 0;
    // A number such as 12 is returned as it is, while 12.5 or the text "12" counts as no number
    // and gives 0, the same result as a missing "seq".
    return json_written_integer(*found).value_or(0);
}

// Serves both automation event routes with a fixed empty list and sequence 0; neither the context
// nor the request is looked at.
RouteOutcome automation_events(OverlayContext const&, OverlayRequest const&)
{
    return RouteOutcome::reply(ok_reply(Json { { "events", Json::array() }, { "latestSeq", 0 } }));
}

constexpr std::string_view YOUTUBE_BUSY_MESSAGE = "Permintaan YouTube lain sedang diproses. Coba lagi sebentar lagi.";

// A YouTube addition's answer: a refusal because enough are under way says so with 503, so
// that a page can tell "try again" from a failed resolution.
RouteOutcome youtube_addition(JsonResult result)
{
    // The success and the failure of the result are mapped separately; only the Busy reason gets a
    // reply of its own, and the other failures are answered with 500.
    return outcome_of(std::move(result), ok_json, [](AppError const& error) {
        if (!error.is(AppError::Reason::Busy))
            return answered_with(500)(error);
        // Built with json_response rather than error_reply because it carries a "message" to show
        // next to the fixed "error" code that a page compares.
        return RouteOutcome::reply(json_response(503, "Service Unavailable",
            Json { { "error", std::string(YOUTUBE_BUSY_ERROR) }, { "message", std::string(YOUTUBE_BUSY_MESSAGE) },
                { "ok", false } }));
    });
}

// Runs a comment through the trigger parser as if a viewer had written it. A match really adds a
// track, by the same call as POST on the queue; no match leaves the queue as it is and returns its
// state.
RouteOutcome youtube_test_comment(OverlayContext const& c, OverlayRequest const& r)
{
    auto body = body_of(r);
    auto comment = string_member_or(body, "comment", "");
    // The prefix comes from the body, so a page can try one that differs from the default "play".
    auto prefix = string_member_or(body, "commandPrefix", "play");
    auto found = c.services.songs.parse_youtube_trigger_comment(comment, prefix);
    // A result of white space alone counts as no match, so that no addition is started for a blank
    // query.
    if (!trim_white_space(found).empty()) {
        Json request { { "query", found }, { "requestedBy", string_member_or(body, "requestedBy", "Dock Test") } };
        return youtube_addition(c.services.songs.add_youtube_track(request));
    }
    // No match is still a success for the page: "ok" is true, and "skipped" gives the reason. Only
    // a failure to read the queue's state makes this a 500.
    return outcome_of(
        c.services.songs.get_youtube_queue_state(),
        [](Json state) {
            return ok_json(Json { { "ok", true }, { "skipped", "no-trigger-match" }, { "state", std::move(state) } });
        },
        answered_with(500));
}

// Adds the request first, then reads the whole list with the permit, so that one reply carries
// both the new item and the list. The permit is needed for that second step alone, the addition
// does not take it.
RouteOutcome add_song_request(OverlayContext const& c, OverlayRequest const& r, StoredReadPermit const& permit)
{
    auto body = body_of(r);
    // Each member that string_member_or cannot supply gets the default beside it, so an empty body
    // yields a form from "host" with source "manual" and status "waiting"; whether such a form is
    // accepted is left to the song service.
    SongRequestForm form {
        .title = string_member_or(body, "title", ""),
        .artist = string_member_or(body, "artist", ""),
        .username = string_member_or(body, "username", "host"),
        .display_name = string_member_or(body, "displayName", "Host"),
        .profile_image_url = string_member_or(body, "profileImageUrl", ""),
        .source = string_member_or(body, "source", "manual"),
        .status = string_member_or(body, "status", "waiting"),
        .original_comment = string_member_or(body, "originalComment", ""),
    };
    // The continuation for a successful addition. It holds the item by value while the inner
    // lambda moves it into the reply, so the item must not be used after that.
    auto with_state = [&](Json item) {
        return outcome_of(
            c.services.songs.song_requests_json(permit),
            [&](Json state) {
                return ok_json(Json { { "item", std::move(item) }, { "ok", true }, { "state", std::move(state) } });
            },
            failed_operation);
    };
    // A refused addition is answered with 400 and the list is then not read; a failed read of the
    // list goes through failed_operation instead.
    return outcome_of(c.services.songs.add_song_request(form), with_state, answered_with(400));
}

RouteOutcome sync_overlay_packages(OverlayContext const& c, OverlayRequest const& r)
{
    auto body = body_of(r);
    // Three states reach the service: true, false, and nothing when the page did not say. A
    // "force" of another type, such as the text "true" or the number 1, counts as not said.
    std::optional<bool> force;
    if (body.is_object() && body.contains("force") && body["force"].is_boolean())
        force = body["force"].get<bool>();
    return from_result(c.services.cloud.sync_overlay_packages(force));
}

RouteOutcome read_preference(OverlayContext const& c, OverlayRequest const& r, StoredReadPermit const& permit)
{
    // Namespace and key are defaulted one by one, so a query that names only the key reads it from
    // the default namespace.
    return from_result(
        c.services.shell.read_preference(permit, query(r, "namespace").value_or(DEFAULT_PREFERENCE_NAMESPACE),
            query(r, "key").value_or(DEFAULT_PREFERENCE_KEY)));
}

RouteOutcome write_preference_document(OverlayContext const& c, Json const& body)
{
    // Takes a text member with the white space around it removed: "  volume " becomes "volume",
    // and a member that is absent or blank gives the fallback. The result is a fresh string
    // because `trimmed` only points into the local `text`.
    auto pick = [&](char const* key, char const* fallback) {
        auto text = string_member_or(body, key, "");
        auto trimmed = trim_white_space(text);
        return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
    };
    // The value may be any JSON. A missing one is written as null, so leaving "value" out has the
    // same effect as sending null. The test for the member has to come first, since `body` is
    // const and indexing it cannot add what is missing.
    Json value = body.is_object() && body.contains("value") ? body["value"] : Json(nullptr);
    return from_result(c.services.shell.write_preference(
        pick("namespace", DEFAULT_PREFERENCE_NAMESPACE), pick("key", DEFAULT_PREFERENCE_KEY), value));
}

// A body that is not JSON writes the default preference with a null value: it replaces one
// record of a namespace the page itself names, never a whole document.
RouteOutcome write_preference(OverlayContext const& c, OverlayRequest const& r)
{
    return write_preference_document(c, body_of(r));
}

RouteOutcome remove_preference(OverlayContext const& c, OverlayRequest const& r)
{
    // The record is named in the query, with the same defaults as read_preference, so a DELETE
    // without parameters removes the default key of the default namespace.
    return from_result(c.services.shell.remove_preference(query(r, "namespace").value_or(DEFAULT_PREFERENCE_NAMESPACE),
        query(r, "key").value_or(DEFAULT_PREFERENCE_KEY)));
}

// The page's way to end its upload as it goes (see ShellServices::cancel_asset_upload).
RouteOutcome cancel_asset_upload(OverlayContext const& c, OverlayRequest const& r)
{
    // The call's outcome is not reported: the page gets "ok" whether or not an upload of that name
    // was under way, so repeating the request gives the same answer.
    c.services.shell.cancel_asset_upload(string_member_or(body_of(r), "uploadId", ""));
    return RouteOutcome::reply(ok_reply(Json { { "ok", true } }));
}

// The closing slash does two jobs: it makes Route::takes match the names below it, and it lets the
// table's handlers cut exactly this many characters to get the name.
constexpr std::string_view YOUTUBE_AUDIO_PREFIX = "/api/youtube/audio/";
constexpr std::string_view YOUTUBE_THUMB_PREFIX = "/api/youtube/thumb/";

// clang-format off
constexpr Route ROUTES[] = {
    { "GET", "/api/state", StoredDocumentRead::Dashboard, read_app_state },
    { "PUT", "/api/state", store_app_state },
    { "PATCH", "/api/state", patch_app_state },
    { "GET", "/api/state/kept", kept_app_state_changes },
    { "GET", "/api/settings/status", [](auto const& c, auto const& r) { return from_result(c.services.shell.build_settings_status(query(r, "sid"))); } },
    { "GET", "/api/preferences", StoredDocumentRead::Preference, read_preference },
    { "PUT", "/api/preferences", write_preference },
    { "DELETE", "/api/preferences", remove_preference },
    { "GET", "/api/tiktok/status", [](auto const& c, auto const&) { return from_result(c.services.live.get_tiktok_status()); } },
    { "GET", "/api/tiktok/joins", [](auto const& c, auto const& r) { return from_result(c.services.live.get_tiktok_joins(query_i64(r.query, "since"))); } },
    { "GET", "/api/tiktok/events", [](auto const& c, auto const& r) { return from_result(c.services.live.get_tiktok_events(parse_events_query(r.query))); } },
    { "GET", "/api/tiktok/messages", [](auto const& c, auto const& r) { return from_json_text(c.services.live.get_tiktok_messages(parse_messages_query(r.query))); } },
    { "POST", "/api/tiktok/test", [](auto const& c, auto const& r) {
        auto body = body_of(r);
        // The whole body goes along with the target, so the service also sees the members that are
        // not read here.
        return from_result(c.services.live.push_tiktok_test_event(string_member_or(body, "target", "chat-box"), body));
    } },
    { "POST", "/api/tiktok/clear", [](auto const& c, auto const&) { return from_result(c.services.live.clear_tiktok_messages()); } },
    { "POST", "/api/tiktok/highlight", [](auto const& c, auto const& r) {
        auto body = body_of(r);
        // Keeps an absent "message" apart from one that is present but null: the first stays
        // empty, the second is passed on as a JSON null.
        std::optional<Json> message;
        if (body.is_object() && body.contains("message"))
            message = body["message"];
        // Without a usable "seq" the service gets 0, and has the message itself, when one was
        // sent, to go by.
        return from_result(c.services.live.highlight_tiktok_message(body_seq(body), message));
    } },
    { "POST", "/api/tiktok/connect", [](auto const& c, auto const& r) { return from_result(c.services.live.connect_tiktok(string_member_or(body_of(r), "username", ""))); } },
    { "POST", "/api/tiktok/disconnect", [](auto const& c, auto const&) { return wrapped(c.services.live.disconnect_tiktok(), "status"); } },
    { "GET", "/api/gifts/catalog", [](auto const& c, auto const&) { return RouteOutcome::reply(ok_reply(c.services.live.gift_catalog_json())); } },
    { "GET", "/api/overlay/config", StoredDocumentRead::OverlayConfig, read_overlay_config },
    { "PUT", "/api/overlay/config", put_overlay_config },
    { "GET", "/api/runtime/clients", [](auto const& c, auto const&) { return from_result(runtime_clients_status(c)); } },
    { "POST", "/api/dock/audio-lease", [](auto const& c, auto const& r) { return from_result(claim_dock_audio_lease(c, body_of(r))); } },
    { "POST", "/api/dock/audio-lease/release", [](auto const& c, auto const& r) { return from_result(release_dock_audio_lease(c, body_of(r))); } },
    { "POST", "/api/asset-uploads/cancel", cancel_asset_upload },
    { "GET", "/api/automation/hotkey-events", automation_events },
    { "GET", "/api/automation/overlay-events", automation_events },
    { "POST", "/api/automation/apply", [](auto const&, auto const&) { return RouteOutcome::reply(ok_reply(Json { { "ok", true } })); } },

    { "GET", "/api/song-requests", StoredDocumentRead::SongRequests, [](auto const& c, auto const&, auto const& permit) { return from_result(c.services.songs.song_requests_json(permit)); } },
    // Answered with the whole list, as its read is.
    { "POST", "/api/song-requests", StoredDocumentRead::SongRequests, add_song_request },
    { "PATCH", "/api/song-requests", [](auto const& c, auto const& r) { return wrapped_or_error(c.services.songs.apply_song_request_action(body_of(r)), "state", 400); } },
    { "DELETE", "/api/song-requests", [](auto const& c, auto const&) { return wrapped(c.services.songs.reset_song_requests(), "state"); } },
    { "GET", "/api/song-requests/settings", [](auto const& c, auto const&) { return from_result(c.services.songs.public_song_request_settings()); } },
    { "PUT", "/api/song-requests/settings", [](auto const& c, auto const& r) { return with_document(r, [&](Json const& body) { return wrapped_or_error(c.services.songs.save_song_request_settings(body), "settings", 400); }); } },
    { "DELETE", "/api/song-requests/settings", [](auto const& c, auto const&) { return wrapped_or_error(c.services.songs.clear_groq_api_key(), "settings", 400); } },
    { "POST", "/api/song-requests/test", [](auto const& c, auto const&) { return or_error(c.services.songs.run_song_request_test_trigger(), 400); } },
    { "GET", "/api/youtube/queue", [](auto const& c, auto const&) { return from_result(c.services.songs.get_youtube_queue_state()); } },
    { "POST", "/api/youtube/queue", [](auto const& c, auto const& r) { return youtube_addition(c.services.songs.add_youtube_track(body_of(r))); } },
    { "PATCH", "/api/youtube/queue", [](auto const& c, auto const& r) { return wrapped(c.services.songs.advance_youtube_queue(body_of(r)), "state"); } },
    { "DELETE", "/api/youtube/queue", [](auto const& c, auto const&) { return wrapped(c.services.songs.clear_youtube_queue(false), "state"); } },
    { "POST", "/api/youtube/queue/stop", [](auto const& c, auto const&) { return wrapped(c.services.songs.clear_youtube_queue(true), "state"); } },
    { "POST", "/api/youtube/test-comment", youtube_test_comment },
    { "POST", "/api/youtube/player", [](auto const& c, auto const& r) { return from_result(c.services.songs.youtube_playback_control(body_of(r))); } },
    { "GET", "/api/youtube/player/visuals", [](auto const& c, auto const&) { return from_result(c.services.songs.get_youtube_player_visuals()); } },
    { "GET", "/api/game/state", [](auto const& c, auto const& r) { return from_result(c.services.game.game_state_for_overlay(query(r, "sid"))); } },
    // An empty or unreadable body puts the default battle back: the game keeps nothing on disk.
    { "POST", "/api/game/state", [](auto const& c, auto const& r) { return from_result(c.services.game.game_update_config(body_of(r))); } },
    { "POST", "/api/game/power", [](auto const& c, auto const& r) { return from_result(c.services.game.game_apply_gifts(body_of(r))); } },
    { "POST", "/api/game/control", [](auto const& c, auto const& r) { return from_result(c.services.game.game_control(body_of(r))); } },
    { "GET", "/api/releases/latest", [](auto const& c, auto const& r) {
        return from_result(c.services.cloud.check_app_update(query(r, "currentVersion"), query(r, "platform"), query(r, "arch")));
    } },
    { "GET", "/api/overlay-packages/catalog", [](auto const& c, auto const&) { return from_result(c.services.cloud.overlay_package_catalog()); } },
    { "GET", "/api/overlay-packages/session", [](auto const& c, auto const& r) { return RouteOutcome::reply(c.services.cloud.package_runtime_config(r.query)); } },
    { "POST", "/api/overlay-packages/sync", sync_overlay_packages },
    { "GET", "/api/notif-sound/proxy", [](auto const& c, auto const& r) { return proxy_notif_sound(c, r); } },
    { "GET", YOUTUBE_AUDIO_PREFIX, [](auto const& c, auto const& r) { return serve_youtube_audio(c, r, std::string(r.path.substr(YOUTUBE_AUDIO_PREFIX.size()))); } },
    { "GET", YOUTUBE_THUMB_PREFIX, [](auto const& c, auto const& r) { return serve_youtube_thumbnail(c, std::string(r.path.substr(YOUTUBE_THUMB_PREFIX.size()))); } },
    { "GET", PACKAGE_ASSETS_PREFIX, [](auto const& c, auto const& r) {
        // This service function may be unset, and calling an empty std::function throws, so it is
        // tested first; without it the route counts as not handled.
        if (!c.services.cloud.serve_package_asset)
            return RouteOutcome::not_handled();
        auto response = c.services.cloud.serve_package_asset(r);
        // The service may also decline a single request by returning nothing, which ends the same
        // way as having no such service.
        return response ? RouteOutcome::reply(std::move(*response)) : RouteOutcome::not_handled();
    } },
    { "GET", UPLOADED_ASSET_PREFIX, [](auto const& c, auto const& r) {
        // The view points into the request's path and is valid as long as the request is. Cutting
        // the prefix cannot run past the end, because the row was chosen by that prefix.
        auto const rest = std::string_view(r.path).substr(UPLOADED_ASSET_PREFIX.size());
        // The bare prefix names no file and gets its 404 here, before serve_uploaded_asset applies
        // its rules to the name.
        return rest.empty() ? RouteOutcome::reply(not_found_reply()) : serve_uploaded_asset(c, r, rest);
    } },
    // Found in the dashboard document's reply, which is read (and charged) as a read of it is.
    { "GET", STATIC_OVERLAY_ASSET_PREFIX, StoredDocumentRead::DashboardItem, [](auto const& c, auto const& r, auto const&) {
        // The permit is not passed on, but Route::answer has already checked that it is there and
        // is for DashboardItem.
        auto response = serve_static_overlay_asset(c, r);
        return response ? RouteOutcome::reply(std::move(*response)) : RouteOutcome::not_handled();
    } },
};
// clang-format on

// HEAD takes GET's route, so that its head is GET's, Content-Length included; the writer leaves
// the body out.
std::string_view routed_method(OverlayRequest const& request)
{
    // The result views either a literal or the request's own method, so it must not outlive the
    // request.
    return request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
}

// Gives the first row that takes the request, or null. The table's order therefore decides when
// two rows could match, and a new row under an existing prefix of the same method has to stand
// before it. The pointer is into a constant table and stays valid.
Route const* route_of(OverlayRequest const& request)
{
    auto const method = routed_method(request);
    // A path known under another method is not found either: POST on "/api/gifts/catalog" gives
    // null, which overlay_router answers with 404.
    auto const found
        = std::ranges::find_if(ROUTES, [&](Route const& route) { return route.takes(method, request.path); });
    return found == std::end(ROUTES) ? nullptr : &*found;
}

std::string lower_extension(std::string_view name)
{
    auto extension = file_extension(name);
    // An extension that is not valid UTF-8 is treated like a missing one; the empty result lets
    // the callers fall back to their general content type.
    if (!extension || !is_valid_utf8(*extension))
        return {};
    return to_ascii_lowercase(*extension);
}

// The audio replies' answer to a Range header over a body of `total` bytes: 200 for the
// whole body, 206 with Content-Range for the part asked for, 416 for a range refused. Gives
// the part of the body to send, or nothing when the reply is the refusal.
//
// These replies carry no validator (no ETag, no Last-Modified), so no If-Range can match
// the body being sent: a request with one gets the whole body, as RFC 9110 asks when the
// validator does not match, rather than a part of a body that may have changed since.
std::optional<ByteRange> answer_range(OverlayRequest const& request, std::uint64_t total, OverlayResponse& response)
{
    auto range_header = request.header("if-range") ? std::nullopt : request.header("range");
    // Without a Range header to obey, the default ByteRange stands, whose kind is Whole.
    auto range = range_header ? parse_byte_range(*range_header, total) : ByteRange {};
    if (range.kind == ByteRange::Kind::NotSatisfiable) {
        // Replaces the whole response, the content type set by the caller included, since the
        // refusal has a JSON body. A caller that gets nothing back must return `response`
        // untouched.
        response = range_not_satisfiable_reply(total);
        return std::nullopt;
    }
    // Added only past the refusal, which brings its own Accept-Ranges, so the header does not
    // appear twice.
    response.extra_headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == ByteRange::Kind::Whole) {
        response.reason = "OK";
        response.status = 200;
        return range;
    }
    // Positions are inclusive and already cut to the body: over 1000 bytes, "bytes=200-" gives
    // "bytes 200-999/1000" and "bytes=-300" gives "bytes 700-999/1000".
    response.extra_headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, total));
    response.reason = "Partial Content";
    response.status = 206;
    return range;
}

// Downloaded bytes with the audio reply's range handling.
OverlayResponse ranged_reply(OverlayRequest const& request, std::string content_type, std::string bytes)
{
    OverlayResponse response;
    response.content_type = std::move(content_type);
    // The size has to be taken before `bytes` is moved from below.
    auto part = answer_range(request, bytes.size(), response);
    if (!part)
        return response;
    // Both ends belong to the part, hence the 1 added: 0 to 99 is 100 bytes. Whole needs its own
    // branch because its first and last are both 0, which would cut a single byte.
    response.body = part->kind == ByteRange::Kind::Whole ? std::move(bytes)
                                                         : bytes.substr(part->first, part->last - part->first + 1);
    return response;
}

// The answer of a file route that opened nothing: the connection's 404 for an absent file,
// the busy 503 for a shortage.
RouteOutcome refused_file(FileRefusal refusal)
{
    auto reply = refused_file_reply(refusal);
    return reply ? RouteOutcome::reply(std::move(*reply)) : RouteOutcome::not_handled();
}

// A cache file by name, which has survived the file-name rule unchanged, opened for sending.
// Only its size is read here: the bytes go out from the file as the reply is written.
template<class Reply>
RouteOutcome serve_cache_file(
    std::function<Result<std::filesystem::path>()> const& directory, std::string const& name, Reply&& reply)
{
    // A service without this cache leaves the function unset; the request then counts as not
    // handled, as for a file that is not there.
    if (!directory)
        return RouteOutcome::not_handled();
    // Runs only once the directory is known. It borrows `name` and `reply`, which is fine because
    // outcome_of has called it before this function returns.
    auto open = [&](std::filesystem::path const& folder) {
        auto file = open_file_body(folder, name);
        if (!file)
            return refused_file(file.error());
        return RouteOutcome::reply(std::forward<Reply>(reply)(std::move(*file)));
    };
    // Not getting the directory at all is a failure of the operation, kept apart from a file
    // missing inside it.
    return outcome_of(directory(), open, failed_operation);
}

// The file with the audio reply's range handling: the whole file, or the one range asked for.
OverlayResponse ranged_file_reply(OverlayRequest const& request, std::string content_type, FileBody file)
{
    OverlayResponse response;
    response.content_type = std::move(content_type);
    // The total is the file's full length, so this has to come before the length is narrowed to
    // the part.
    auto part = answer_range(request, file.length, response);
    if (!part)
        return response;
    if (part->kind == ByteRange::Kind::Part) {
        // The offset is set, not added to, so the file body passed in must begin at the start of
        // the file. For bytes 200 to 999 the offset becomes 200 and the length 800, and
        // Content-Length follows from that length.
        file.offset = part->first;
        file.length = part->last - part->first + 1;
    }
    // Copies of the response share this one open file. They can be sent side by side because
    // sendfile is given an explicit offset and leaves the descriptor's own position alone.
    response.file_body = std::make_shared<FileBody const>(std::move(file));
    return response;
}

}

// Judges by the name's extension alone, in any case of its letters, and not by the file's bytes;
// an unknown or missing extension gives the general binary type.
std::string youtube_audio_content_type(std::string_view name)
{
    return std::string(media_type_for_extension(lower_extension(name), MediaTypeUse::YoutubeAudio)
                           .value_or("application/octet-stream"));
}

std::string youtube_thumbnail_content_type(std::string_view name)
{
    return std::string(media_type_for_extension(lower_extension(name), MediaTypeUse::YoutubeThumbnail)
                           .value_or("application/octet-stream"));
}

RouteOutcome serve_youtube_audio(OverlayContext const& context, OverlayRequest const& request, std::string const& name)
{
    // A name is accepted only when the rule gives it back unchanged. One that the rule would alter
    // is refused with 400 rather than served under the altered name, so a request cannot reach a
    // file it did not name.
    auto checked = check_asset_file_name(name);
    if (name.empty() || checked != name)
        return RouteOutcome::reply(error_reply(400, "invalid-audio-file"));
    return serve_cache_file(context.services.songs.youtube_audio_cache_dir, name,
        [&](FileBody file) { return ranged_file_reply(request, youtube_audio_content_type(name), std::move(file)); });
}

RouteOutcome serve_youtube_thumbnail(OverlayContext const& context, std::string const& name)
{
    auto checked = check_asset_file_name(name);
    if (name.empty() || checked != name)
        return RouteOutcome::reply(error_reply(400, "invalid-thumbnail-file"));
    // Unlike the audio, a thumbnail takes no part in range handling: a Range header is ignored and
    // the whole file goes out with 200.
    return serve_cache_file(context.services.songs.youtube_thumb_cache_dir, name, [&](FileBody file) {
        OverlayResponse response;
        response.content_type = youtube_thumbnail_content_type(name);
        response.file_body = std::make_shared<FileBody const>(std::move(file));
        response.reason = "OK";
        response.status = 200;
        return response;
    });
}

// Serves a stored upload in two steps: uploaded_asset_file turns the name into a relative path or
// refuses it with 400, then the file is opened below the data directory's "assets". An absent file
// or a shortage is answered as for the cache files.
RouteOutcome serve_uploaded_asset(OverlayContext const& context, OverlayRequest const& request, std::string_view rest)
{
    // The decoded rest no longer tells an escaped slash from a separator; the target as sent does.
    std::string_view target = request.target;
    // Only the path is examined, up to the first '?' or the end; an escaped slash inside the query
    // names no file and does no harm here.
    if (has_escaped_separator(target.substr(0, target.find('?'))))
        return RouteOutcome::reply(error_reply(400, INVALID_ASSET_FILE));
    auto open = [&](auto const& relative) {
        auto file = open_file_body(context.data_dir / "assets", relative);
        if (!file)
            return refused_file(file.error());
        // The content type comes from the name asked for, not from the relative path the file was
        // found under.
        return RouteOutcome::reply(ranged_file_reply(request, uploaded_asset_content_type(rest), std::move(*file)));
    };
    return outcome_of(uploaded_asset_file(rest), open, answered_with(400));
}

// Fetches the sound whole before replying, so a Range header cuts the bytes already in memory and
// does not shorten the download.
RouteOutcome proxy_notif_sound(OverlayContext const& context, OverlayRequest const& request)
{
    auto raw = query_text_parameter(request.query, "url").value_or("");
    auto url = std::string(trim_white_space(raw));
    // Checked before the download, so that the server sends no request of its own for an address
    // the rule refuses. A missing parameter arrives here as empty text.
    if (!is_sound_url(url))
        return RouteOutcome::reply(error_reply(400, "invalid-sound-url"));
    auto sent = [&](auto sound) {
        return RouteOutcome::reply(ranged_reply(request, std::move(sound.content_type), std::move(sound.bytes)));
    };
    // A failed download is the other server's failure as seen by the page, hence 502 and not 500.
    return outcome_of(context.services.cloud.download_notif_sound(url), sent, answered_with(502));
}

// Used by the messages route, by parse_events_query and by the key writers, so that a request is
// read the same way for its answer and for its shared key.
MessagesQuery parse_messages_query(std::string_view raw_query)
{
    return MessagesQuery {
        .since = query_i64(raw_query, "since"),
        .events = query_event_list(raw_query),
        .event_type = query_text_parameter(raw_query, "eventType"),
        .limit = query_i64(raw_query, "limit"),
        .offset = query_i64(raw_query, "offset"),
    };
}

EventsQuery parse_events_query(std::string_view raw_query)
{
    // Without "types" both kinds are wanted, and a set that comes out empty means both as well.
    // Naming only something else, as in "types=gift", asks for neither.
    auto names = split_lowercase_set(query_text_parameter(raw_query, "types").value_or("join,message"));
    // Of two names for one parameter, the first one present wins even when its value is
    // not a number.
    auto first_present = [&](std::string_view first, std::string_view second) {
        // Presence decides, not the number: with "joinSince=abc&joinsSince=5" the first name is
        // taken, it holds no number, and the 5 is not used.
        if (query_text_parameter(raw_query, first))
            return query_i64(raw_query, first);
        return query_i64(raw_query, second);
    };
    auto messages = parse_messages_query(raw_query);
    // Overrides the plain "since" just read: "messageSince=40&since=10" starts the messages at 40,
    // while "since=10" alone still starts them at 10.
    messages.since = first_present("messageSince", "since");
    return EventsQuery {
        .joins = names.empty() || names.contains("join") || names.contains("joins"),
        .messages = names.empty() || names.contains("message") || names.contains("messages"),
        .join_since = first_present("joinSince", "joinsSince"),
        .messages_query = std::move(messages),
    };
}

namespace {

// Each value is written so that no two different runs of values read alike: an absent value
// differs from an empty one, and a text carries its length.
void add_to_key(std::string& key, OptionalText const& text)
{
    // Absent is "-", empty is "+0:", and "ab" is "+2:ab". Thanks to the length, "a" then "bc"
    // ("+1:a+2:bc") differs from "ab" then "c" ("+2:ab+1:c"), whatever characters the client put
    // in the texts.
    if (!text) {
        key += '-';
        return;
    }
    key += fmt::format("+{}:", text->size());
    key += *text;
}

void add_to_key(std::string& key, std::optional<std::int64_t> number)
{
    // The semicolon ends the digits, so that a number cannot run into the value after it: 7 is
    // "+7;".
    key += number ? fmt::format("+{};", *number) : std::string("-");
}

void add_to_key(std::string& key, MessagesQuery const& messages)
{
    add_to_key(key, messages.since);
    // The count goes before the names to show where the list stops and the event type begins; an
    // absent list is "-", an empty one "+0:".
    if (messages.events) {
        key += fmt::format("+{}:", messages.events->size());
        for (auto const& name : *messages.events)
            add_to_key(key, OptionalText(name));
    } else {
        key += '-';
    }
    add_to_key(key, messages.event_type);
    add_to_key(key, messages.limit);
    add_to_key(key, messages.offset);
}

using KeyWriter = void (*)(OverlayRequest const&, std::string&);

// A route whose reply may be shared between requests, with the function that writes into the key
// what the reply depends on.
struct SharedReplyRoute {
    std::string_view path;
    // Must write each value the route reads. If a route comes to read another parameter and its
    // writer does not, requests that need different replies get the same key.
    KeyWriter add_what_it_reads;
};

// What each of these routes reads of its request, as its entry in ROUTES reads it.
// clang-format off
constexpr SharedReplyRoute SHARED_REPLY_ROUTES[] = {
    { "/api/state", [](auto const& r, auto& key) { add_to_key(key, query(r, "sid")); } },
    { "/api/overlay/config", [](auto const& r, auto& key) {
        add_to_key(key, query(r, "sid"));
        add_to_key(key, query(r, "overlayId"));
        add_to_key(key, query(r, "cfg"));
    } },
    { "/api/song-requests", [](auto const&, auto&) {} },
    { "/api/tiktok/status", [](auto const&, auto&) {} },
    { "/api/tiktok/joins", [](auto const& r, auto& key) { add_to_key(key, query_i64(r.query, "since")); } },
    { "/api/tiktok/messages", [](auto const& r, auto& key) { add_to_key(key, parse_messages_query(r.query)); } },
    { "/api/tiktok/events", [](auto const& r, auto& key) {
        auto events = parse_events_query(r.query);
        // The parsed choice is written, not the text, so "types=join" and "types=joins" both give
        // "j-" here.
        key += events.joins ? 'j' : '-';
        key += events.messages ? 'm' : '-';
        add_to_key(key, events.join_since);
        add_to_key(key, events.messages_query);
    } },
};
// clang-format on

}

// Gives equal keys to requests that one reply can answer, and nothing for requests whose reply is
// not shared. Parameters that the route does not read are left out, so they do not split the key.
std::optional<std::string> shared_reply_key(OverlayRequest const& request)
{
    // HEAD gets the same key as GET because both take the same route and reply; the body is
    // dropped only when it is written. Other methods may change state and get no key.
    if (request.method != "GET" && request.method != "HEAD")
        return std::nullopt;
    for (auto const& route : SHARED_REPLY_ROUTES) {
        if (route.path != request.path)
            continue;
        // The path comes first, which keeps the routes' keys apart. For
        // "/api/tiktok/joins?since=7" the key is "/api/tiktok/joins?+7;", and for the song
        // requests it is the path and '?' alone.
        auto key = std::string(route.path) + '?';
        route.add_what_it_reads(request, key);
        return key;
    }
    return std::nullopt;
}

// The entry point for one request. The caller is expected to ask stored_document_read first and
// pass a permit for what it names; without it such a route fails, while the other routes need
// none.
RouteOutcome overlay_router(
    OverlayContext const& context, OverlayRequest const& request, std::optional<StoredReadPermit> const& permit)
{
    // Comes before the lookup because the table has no OPTIONS rows; the answer is the same 204
    // for every path.
    if (request.method == "OPTIONS")
        return RouteOutcome::reply(options_reply());
    if (auto const* route = route_of(request))
        return route->answer(context, request, permit);
    // An unknown API path ends here with a JSON 404, so it cannot fall through to whatever the
    // caller serves for other paths.
    if (request.path.starts_with("/api/"))
        return RouteOutcome::reply(not_found_reply());
    return RouteOutcome::not_handled();
}

// Tells which permit a request needs before it is answered. It uses the same lookup as
// overlay_router, so the two cannot disagree about the row, and a HEAD needs the same permit as
// its GET.
StoredDocumentRead stored_document_read(OverlayRequest const& request)
{
    auto const* route = route_of(request);
    return route ? route->read : StoredDocumentRead::None;
}

bool reads_stored_document(OverlayRequest const& request)
{
    return stored_document_read(request) != StoredDocumentRead::None;
}

// Lists the table in the order in which it is searched, without the handlers, so a reader of the
// list sees the same precedence as route_of.
std::vector<RouteEntry> overlay_routes()
{
    std::vector<RouteEntry> entries;
    for (auto const& route : ROUTES)
        entries.push_back({ route.method, route.path, route.read });
    return entries;
}

}
