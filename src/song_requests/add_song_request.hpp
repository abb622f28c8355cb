#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "song_requests/context.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::song_requests {

inline constexpr char const* TITLE_REQUIRED = "Judul lagu wajib diisi.";
inline constexpr char const* MAX_LIST_RULE = "song-request-playlist.maxList";
inline constexpr std::uint64_t MAX_LIST_DEFAULT = 5;

struct SongRequestInput {
    std::string_view title {};
    std::string_view artist {};
    std::string_view username {};
    std::string_view displayName {};
    std::string_view profileImageUrl {};
    std::string_view source {};
    std::string_view status {};
    std::optional<double> confidence {};
    std::string_view originalComment {};
};

// Merges the request into the first open item of the same song (adding the viewer once) or
// appends a new item within the list limit; answers the item as stored.
Result<Json> add_song_request(SongRequestApp const& app, SongRequestInput const& input);

// The comparison key of a song: trimmed, fully lower-cased, every character that is neither
// a letter nor a digit made a space, runs of white space joined by one space.
std::string normalize_song_title(std::string_view text);

// A non-negative whole number from the app-rules preference `rule`, else `fallback` (also
// when the read fails). Read for the song-request list and the YouTube queue alike, on the
// read connection: a rule never waits behind a write held up by another process.
std::uint64_t app_rule_limit(store::StoreRef reads, std::string_view rule, std::uint64_t fallback);

// The song-request list limit: app_rule_limit of maxList, with 0 read as 1.
std::uint64_t song_request_list_limit(SongRequestApp const& app);

}
