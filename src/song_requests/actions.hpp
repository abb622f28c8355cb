#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "song_requests/context.hpp"

namespace vanto::song_requests {

inline constexpr char const* REQUEST_NOT_FOUND = "Request lagu tidak ditemukan.";
inline constexpr char const* INVALID_ACTION = "Aksi request lagu tidak valid.";

// One action of the streamer on one item ({"id", "action", and for "confirm" optionally
// "title" and "artist"}): start, complete, skip, reject, confirm, moveUp, moveDown or
// remove. Answers the list after the action.
Result<Json> apply_song_request_action(SongRequestApp const& app, Json const& request);

}
