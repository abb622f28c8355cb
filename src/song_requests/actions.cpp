/*
 * Applies one action to one stored song request. The whole sequence of load, find, change and save
 * runs under the song-list lock, so no other holder of that lock can change the list in between.
 * The helpers change only the loaded copy, and an unknown id, an unknown action or a refused
 * confirm returns before the save, leaving the stored list as it was.
 */
#include "song_requests/actions.hpp"

#include "common/collections.hpp"
#include "common/text.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/song_request_store.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace vanto::song_requests {

namespace {

// Puts the item into waiting, taking a corrected title and artist from the request when given. The
// title is checked before the item is touched. A blank title in the request is an error and does
// not fall back to the stored one, while a blank artist clears the artist.
Result<void> confirm(SongRequestItem& item, Json const& request)
{
    auto replacement = [&](char const* name, std::string const& current) {
        if (request.is_object()) {
            auto found = request.find(name);
            // A member that is not a string counts as missing, so the stored text is kept.
            if (found != request.end() && found->is_string())
                return found->get<std::string>();
        }
        return current;
    };
    auto title_text = replacement("title", item.title);
    auto artist_text = replacement("artist", item.artist);
    auto title = trim_white_space(title_text);
    auto artist = trim_white_space(artist_text);
    if (title.empty())
        return fail_message(TITLE_REQUIRED);
    // The key is built from the full texts, before they are cut to TITLE_MAX_CHARS, just as
    // add_song_request does. Keys from cut texts would no longer match a later request for the
    // same long title.
    item.normalizedTitle = normalize_song_title(fmt::format("{} {}", title, artist));
    item.title = take_chars(title, TITLE_MAX_CHARS);
    item.artist = take_chars(artist, TITLE_MAX_CHARS);
    item.status = "waiting";
    return {};
}

// Swaps the item with its nearest waiting neighbour and leaves the others in place. With statuses
// waiting, active, waiting, moving position 2 up finds place 1 in the waiting indices 0 and 2, and
// swaps items 2 and 0; the active item stays at 1. A move past either end changes nothing.
void move_among_waiting(std::vector<SongRequestItem>& items, std::size_t position, bool up)
{
    if (items[position].status != "waiting")
        return;
    auto waiting = waiting_item_indices(items);
    auto place = static_cast<std::size_t>(std::ranges::find(waiting, position) - waiting.begin());
    if (up && place == 0)
        return;
    if (!up && place + 1 >= waiting.size())
        return;
    std::swap(items[position], items[waiting[up ? place - 1 : place + 1]]);
}

}

Result<Json> apply_song_request_action(SongRequestApp const& app, Json const& request)
{
    auto action = string_member_or_empty(request, "action");
    auto id = string_member_or_empty(request, "id");

    auto list = TRY(app.song_list.lock());
    auto store = TRY(load_song_requests(app, *list));
    auto has_id = [&](SongRequestItem const& item) { return item.id == id; };
    auto found = std::ranges::find_if(store.items, has_id);
    if (found == store.items.end())
        return fail_message(REQUEST_NOT_FOUND);
    auto position = static_cast<std::size_t>(found - store.items.begin());

    // Returns on its own path, since no item is left to stamp with a new time.
    if (action == "remove") {
        store.items.erase(found);
        TRY(save_song_requests(app, *list, store));
        return song_request_store_to_json(store);
    }
    // Every active item goes back to waiting first, so after a start exactly one item is active.
    if (action == "start") {
        for (auto& item : store.items) {
            if (item.status == "active")
                item.status = "waiting";
        }
        found->status = "active";
    } else if (action == "complete") {
        found->status = "completed";
    } else if (action == "skip" || action == "reject") {
        found->status = "skipped";
    } else if (action == "confirm") {
        TRY(confirm(*found, request));
    } else if (action == "moveUp" || action == "moveDown") {
        move_among_waiting(store.items, position, action == "moveUp");
    } else {
        return fail_message(INVALID_ACTION);
    }
    // Searched again by id because a move swaps the contents of two places, after which the
    // earlier iterator points at the neighbour.
    std::ranges::find_if(store.items, has_id)->updatedAt = app.now_ms();
    TRY(save_song_requests(app, *list, store));
    return song_request_store_to_json(store);
}

}
