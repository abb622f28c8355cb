#include "shell/wiring/youtube_services.hpp"

#include "shell/desktop_state.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/youtube_player.hpp"
#include "song_requests/youtube_request_gate.hpp"
#include "song_requests/youtube_resolver.hpp"

#include <new>
#include <utility>

namespace vanto::wiring {

using overlay::JsonResult;
namespace yt = song_requests;

namespace {

// A reply read from the player's state. A holder that unwinds leaves the lock failed, so running
// out of memory while reading is let out only once the lock is released: nothing was changed.
template<class Read> JsonResult read_player(DesktopState& state, Read&& read)
{
    JsonResult reply;
    bool ran_out = false;
    {
        auto player = TRY(state.player.lock_for_reading());
        try {
            reply = read(*player);
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    if (ran_out)
        throw std::bad_alloc();
    return reply;
}

// A change of the player's state, made on a copy and swapped in once it is whole, so that running
// out of memory part way leaves the state as it was; it is let out once the lock is released,
// since a holder that unwinds would leave the lock failed. The player holds a few tracks, so the
// copy is small.
template<class Change> JsonResult change_player(DesktopState& state, Change&& change)
{
    JsonResult reply;
    bool ran_out = false;
    {
        auto player = TRY(state.player.lock());
        try {
            auto changed = *player;
            reply = change(changed);
            std::swap(*player, changed);
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    if (ran_out)
        throw std::bad_alloc();
    return reply;
}

}

void wire_youtube_services(overlay::SongRequestServices& songs, std::shared_ptr<DesktopState> state,
    std::uint16_t overlay_port, std::optional<std::filesystem::path> ytdlp_supervisor)
{
    auto const web_origin = yt::youtube_origin_from_environment(yt::DEFAULT_YOUTUBE_ORIGIN);
    auto const image_origin = yt::youtube_origin_from_environment(yt::DEFAULT_YOUTUBE_IMAGE_ORIGIN);
    auto const now = [state] { return state->clock->unix_ms(); };

    songs.get_youtube_queue_state = [state]() -> JsonResult {
        return read_player(*state, [](auto const& player) { return yt::audio_player_state_json(player); });
    };
    // One gate for every addition, from the queue route and the trigger test alike.
    auto const gate = std::make_shared<yt::YoutubeRequestGate>();
    songs.add_youtube_track = [state, now, overlay_port, web_origin, image_origin, gate,
                                  ytdlp_supervisor = std::move(ytdlp_supervisor)](Json const& request) -> JsonResult {
        yt::YoutubeResolver const resolver { .data_dir = state->data_dir,
            .store = state->store(),
            .overlay_port = overlay_port,
            .web_origin = web_origin,
            .image_origin = image_origin,
            .ytdlp_supervisor = ytdlp_supervisor };
        Json const body = request.is_object() ? request : Json::object();
        auto member = [&](char const* key) { return body.contains(key) ? body[key] : Json(nullptr); };
        auto resolution = TRY(yt::youtube_request_key(body));
        auto addition
            = Json::array({ resolution, member("requestedBy"), member("sourceEvent"), member("playbackMode") }).dump();
        auto answer = gate->add({ .resolution = std::move(resolution), .addition = std::move(addition) },
            {
                .cached = [&] { return yt::cached_youtube_track(resolver, body); },
                .resolve = [&] { return yt::resolve_youtube_audio(resolver, body); },
                .enqueue = [&](Json track) -> JsonResult {
                    // Read before the player lock, which the queue polls take too: a read of the
                    // database never holds them up.
                    auto const rule_limit
                        = yt::app_rule_limit(state->read_store(), yt::MAX_QUEUE_RULE, yt::MAX_QUEUE_DEFAULT);
                    return change_player(*state, [&](yt::YoutubeState& player) {
                        // The limit only matters behind a current entry.
                        auto const limit = player.current ? rule_limit : yt::MAX_QUEUE_DEFAULT;
                        return yt::enqueue_youtube_track(player, std::move(track), body, limit, now());
                    });
                },
                .log = [&](std::string const& line) { resolver.store.log_line(line); },
            });
        if (!answer)
            return fail_message(std::string(overlay::YOUTUBE_BUSY_ERROR), AppError::Reason::Busy);
        return std::move(*answer);
    };
    songs.clear_youtube_queue = [state, now](bool stop) -> JsonResult {
        return change_player(
            *state, [&](yt::YoutubeState& player) { return yt::clear_youtube_queue(player, stop, now()); });
    };
    songs.youtube_playback_control = [state, now](Json const& body) -> JsonResult {
        return change_player(
            *state, [&](yt::YoutubeState& player) { return yt::youtube_playback_control(player, body, now()); });
    };
    songs.get_youtube_player_visuals = [state]() -> JsonResult {
        return read_player(*state, [](auto const& player) { return yt::player_visuals_json(player); });
    };
    songs.advance_youtube_queue = [state, now](Json const& body) -> JsonResult {
        return change_player(*state,
            [&](yt::YoutubeState& player) { return yt::advance_youtube_queue_on_request(player, body, now()); });
    };
    songs.parse_youtube_trigger_comment = [](std::string const& comment, std::string const& prefix) {
        return yt::parse_youtube_trigger_comment(comment, prefix);
    };
    songs.youtube_audio_cache_dir = [state] { return yt::youtube_audio_cache_dir(state->data_dir); };
    songs.youtube_thumb_cache_dir = [state] { return yt::youtube_thumb_cache_dir(state->data_dir); };
}

}
