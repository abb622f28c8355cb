/*
 * Binds the song-request module to the desktop state and to the overlay server's callbacks.
 * song_request_handle gathers the shared parts into one constant application object, and
 * wire_song_request_routes gives each callback its own copy of that handle, so the application
 * lives as long as the last callback. Detection enters through detect_song_request_hook, and with
 * the same handle it works on the same list and lock as the routes.
 */
#include "shell/wiring/song_request_services.hpp"

#include "shell/desktop_state.hpp"
#include "song_requests/actions.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/detection.hpp"
#include "song_requests/settings.hpp"
#include "song_requests/song_request_store.hpp"
#include "song_requests/test_trigger.hpp"
#include "store/kv_store.hpp"

namespace vanto::wiring {

song_requests::SongRequestHandle song_request_handle(
    std::shared_ptr<DesktopState> const& state, song_requests::GroqEndpoint groq)
{
    // The reads member is a raw pointer into the state, so it is valid only while the state lives.
    // The owner member holds the state for exactly that reason and must not be dropped from the
    // object.
    return std::make_shared<song_requests::SongRequestApp const>(song_requests::SongRequestApp {
        .owner = state,
        .store = state->store(),
        .song_list = state->song_list,
        .pending_ai_comments = state->pending_ai_comments,
        .groq = std::move(groq),
        .reads = state->reads.get(),
    });
}

void wire_song_request_routes(overlay::SongRequestServices& songs, song_requests::SongRequestHandle const& handle)
{
    using namespace song_requests;
    // The permit is taken but not used: a caller simply has to hold one to be able to read the
    // list.
    songs.song_requests_json
        = [handle](overlay::StoredReadPermit const&) { return song_requests::song_requests_json(*handle); };
    songs.stored_song_requests_size = [handle] {
        return store::kv_stored_size(handle->read_store(), SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY);
    };
    // The input only borrows the form's text as string views, which is enough because the add
    // finishes within this call. Confidence stays empty since a form entry was not scored by the
    // classifier.
    songs.add_song_request = [handle](overlay::SongRequestForm const& form) {
        return song_requests::add_song_request(*handle,
            SongRequestInput {
                .title = form.title,
                .artist = form.artist,
                .username = form.username,
                .displayName = form.display_name,
                .profileImageUrl = form.profile_image_url,
                .source = form.source,
                .status = form.status,
                .confidence = std::nullopt,
                .originalComment = form.original_comment,
            });
    };
    songs.apply_song_request_action
        = [handle](Json const& body) { return song_requests::apply_song_request_action(*handle, body); };
    songs.reset_song_requests = [handle] { return song_requests::reset_song_requests(*handle); };
    // Answers the settings in their normalized form, not as loaded. A failed load returns its
    // error before that step.
    songs.public_song_request_settings = [handle]() -> Result<Json> {
        auto settings = TRY(load_song_request_settings(*handle));
        return normalize_song_settings(*handle, settings);
    };
    songs.save_song_request_settings
        = [handle](Json const& body) { return song_requests::save_song_request_settings(*handle, body); };
    songs.clear_groq_api_key = [handle] { return song_requests::clear_groq_api_key(*handle); };
    songs.run_song_request_test_trigger = [handle] { return song_requests::run_song_request_test_trigger(handle); };
}

// Drops the value detection answers and passes on only whether it failed, which is all the hook's
// type can carry.
Result<void> detect_song_request_hook(song_requests::SongRequestHandle const& handle, Json const& payload)
{
    TRY(song_requests::detect_song_request(*handle, payload));
    return {};
}

}
