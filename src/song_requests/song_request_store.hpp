#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "song_requests/context.hpp"
#include "store/sealed_payload.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::song_requests {

inline constexpr char const* SONG_REQUESTS_NAMESPACE = "song_requests";
inline constexpr char const* SONG_REQUESTS_STATE_KEY = "state";
// A request's title and artist are cut to this many characters, when added and when edited.
inline constexpr std::size_t TITLE_MAX_CHARS = 120;

struct SongRequestRequester {
    std::string username;
    std::string displayName;
    std::string profileImageUrl;
    std::int64_t requestedAt = 0;

    bool operator==(SongRequestRequester const&) const = default;
};

struct SongRequestItem {
    std::string id;
    std::string title;
    std::string artist;
    std::string normalizedTitle;
    std::vector<SongRequestRequester> requesters;
    std::int64_t requestCount = 0;
    std::string source;
    std::string status;
    std::optional<double> confidence;
    std::string originalComment;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;

    bool operator==(SongRequestItem const&) const = default;
};

struct SongRequestStore {
    std::int64_t seq = 0;
    std::vector<SongRequestItem> items;
    std::int64_t updatedAt = 0;

    // Not part of the stored form: the stored entry that the reader refused, when this
    // store stands in for it, and why. The next save keeps a copy of it before replacing it.
    struct Unreadable {
        Json entry;
        std::string reason;
        // Set instead of `entry` when the entry does not open at all (sealed under a key that
        // was replaced): its bytes, kept as they are.
        std::optional<store::ByteString> sealed;
    };
    std::optional<Unreadable> unreadable;
};

// "active", "waiting" and "candidate"; every other status is closed.
bool is_open_status(std::string_view status);

Json song_request_requester_to_json(SongRequestRequester const& requester);
Json song_request_item_to_json(SongRequestItem const& item);
Json song_request_store_to_json(SongRequestStore const& store);

// Readers of the stored form: an object with exactly the record's keys (others ignored), or
// an array of its field values in declared order. A refusal names the first fault.
Result<SongRequestRequester> song_request_requester_from_json(Json const& value);
Result<SongRequestItem> song_request_item_from_json(Json const& value);
Result<SongRequestStore> song_request_store_from_json(Json const& value);

// The list as stored; the empty list when there is none or the stored entry is unreadable
// (not a list, or sealed under a key that was replaced).
// For readers that change nothing.
Result<SongRequestStore> load_song_requests(SongRequestApp const& app);

// The same, for a change: the caller holds the song-list lock around load, change and save
// and passes what it guards. The list is opened and parsed only when the stored bytes differ
// from those it last read or wrote.
Result<SongRequestStore> load_song_requests(SongRequestApp const& app, SongList& locked);

// Stamps updatedAt and writes the list, under the song-list lock. An unreadable entry that the
// list replaces is first copied to "state.unreadable-<ms>" and logged.
Result<void> save_song_requests(SongRequestApp const& app, SongList& locked, SongRequestStore& store);

// The stored list as {"items", "seq", "updatedAt"}.
Result<Json> song_requests_json(SongRequestApp const& app);

// Writes the empty list and answers it.
Result<Json> reset_song_requests(SongRequestApp const& app);

}
