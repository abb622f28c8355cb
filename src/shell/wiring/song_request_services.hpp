#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/services.hpp"
#include "song_requests/context.hpp"
#include "song_requests/groq_endpoint.hpp"

#include <memory>

namespace vanto {
struct DesktopState;
}

namespace vanto::wiring {

// The song requests' slice of the shared state: the store, the song-list lock, the AI queue
// and the classifier's address. The handle keeps the state alive.
song_requests::SongRequestHandle song_request_handle(
    std::shared_ptr<DesktopState> const& state, song_requests::GroqEndpoint groq);

// Puts the song-request bodies into the overlay routes (list, add, actions, reset,
// settings, key removal and the Test Trigger).
void wire_song_request_routes(overlay::SongRequestServices& songs, song_requests::SongRequestHandle const& handle);

// The live session's hook: offers one stored app event to song-request detection.
Result<void> detect_song_request_hook(song_requests::SongRequestHandle const& handle, Json const& payload);

}
