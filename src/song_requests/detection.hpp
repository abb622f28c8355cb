#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "song_requests/context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::song_requests {

inline constexpr std::size_t PENDING_AI_COMMENTS_MAX = 200;

// Offers one app event to song requests: a chat comment with one of the prefixes becomes a
// "waiting" request; a plausible comment without one is queued for the AI pass when the
// classifier is on and a key is set. Answers whether either happened.
Result<bool> detect_song_request(SongRequestApp const& app, Json const& payload);

// The title after the first prefix that yields one, in the comment's own letter case.
std::optional<std::string> match_song_request_prefix(
    std::string_view comment, std::vector<std::string> const& prefixes);

// Whether a comment without a prefix may be a song title worth asking the classifier about.
bool is_plausible_song_comment(std::string_view comment);

// Whether the list already holds an entry with the payload's "seq" (two missing ones match).
bool pending_has_seq(PendingAiComments const& pending, Json const& payload);

}
