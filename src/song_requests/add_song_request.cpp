/*
 * Stores song requests and works out the keys and limits this needs. add_song_request checks the
 * title, then under the song-list lock either merges the viewer into an open item with the same
 * key or appends a new item if the limit allows, and saves the whole list. Its answer is built
 * before the save but returned only when the save succeeds.
 */
#include "song_requests/add_song_request.hpp"

#include "common/collections.hpp"
#include "common/text.hpp"
#include "song_requests/song_request_store.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace vanto::song_requests {

namespace {

constexpr std::size_t COMMENT_MAX_CHARS = 240;

std::string list_full_text(std::uint64_t limit)
{
    return fmt::format(
        "Playlist Request sudah mencapai batas maksimal {} lagu. Selesaikan, skip, atau hapus item lama dulu.", limit);
}

// Adds the viewer unless one with the same lower-cased name is already there, so requestCount
// counts different viewers and not requests. The caller passes the name trimmed and lower-cased.
// Requests without a username all count as one viewer.
void merge_requester(
    SongRequestItem& item, SongRequestInput const& input, std::string const& lowered_username, std::int64_t now)
{
    auto image = trim_white_space(input.profileImageUrl);
    auto same_viewer = std::ranges::find_if(item.requesters, [&](SongRequestRequester const& requester) {
        return to_lowercase_full(requester.username) == lowered_username;
    });
    if (same_viewer != item.requesters.end()) {
        // A known viewer keeps the first display name and request time. Only the image is renewed,
        // and an empty one does not wipe the image already stored.
        if (!image.empty())
            same_viewer->profileImageUrl = std::string(image);
        return;
    }
    item.requesters.push_back(SongRequestRequester {
        .username = std::string(trim_white_space(input.username)),
        .displayName = std::string(trim_white_space(input.displayName)),
        .profileImageUrl = std::string(image),
        .requestedAt = now,
    });
    item.requestCount = static_cast<std::int64_t>(item.requesters.size());
}

}

// For example, "  Halo, Dunia!" becomes "halo dunia", so spelling that differs only in case,
// punctuation or spacing gives the same key. Text made of symbols alone gives an empty key.
std::string normalize_song_title(std::string_view text)
{
    auto mapped = words_alnum(to_lowercase_full(trim_white_space(text)));
    std::string key;
    for (auto word : collect_words(mapped)) {
        if (!key.empty())
            key.push_back(' ');
        key.append(word);
    }
    return key;
}

std::uint64_t app_rule_limit(store::StoreRef reads, std::string_view rule, std::uint64_t fallback)
{
    auto entry = store::kv_get(reads, store::PREFERENCES_NAMESPACE, store::preference_storage_key("app-rules", rule));
    // Covers a failed read, a missing entry and an entry of another shape at once, since all of
    // them mean the fallback.
    if (!entry || !*entry || !(*entry)->is_object())
        return fallback;
    auto value = (*entry)->find("value");
    if (value == (*entry)->end())
        return fallback;
    // A whole number may be held as unsigned or as signed, so both are accepted. A stored 8 gives
    // 8, while -1, 2.5 and "8" give the fallback.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return fallback;
}

std::uint64_t song_request_list_limit(SongRequestApp const& app)
{
    // A limit of 0 would refuse every new open request.
    return std::max<std::uint64_t>(app_rule_limit(app.read_store(), MAX_LIST_RULE, MAX_LIST_DEFAULT), 1);
}

Result<Json> add_song_request(SongRequestApp const& app, SongRequestInput const& input)
{
    auto title = trim_white_space(input.title);
    if (title.empty())
        return fail_message(TITLE_REQUIRED);
    auto artist = trim_white_space(input.artist);
    auto key = normalize_song_title(fmt::format("{} {}", title, artist));
    auto username = to_lowercase_full(trim_white_space(input.username));

    // Held until the function returns, so the search for a duplicate, the count against the limit
    // and the save all see the same list.
    auto list = TRY(app.song_list.lock());
    auto now = app.now_ms();
    auto store = TRY(load_song_requests(app, *list));

    // Only open items can match, so a song that was completed or skipped can be requested again as
    // a new item. A merge comes before the limit check: a full list still takes further viewers
    // for its songs.
    auto open_item = std::ranges::find_if(store.items,
        [&](SongRequestItem const& item) { return is_open_status(item.status) && item.normalizedTitle == key; });
    if (open_item != store.items.end()) {
        merge_requester(*open_item, input, username, now);
        // A merge can raise a candidate to waiting but never lowers a status. A candidate request
        // for a waiting or active song leaves that status alone.
        if (input.status == "waiting" && open_item->status == "candidate")
            open_item->status = "waiting";
        open_item->updatedAt = now;
        auto merged = song_request_item_to_json(*open_item);
        TRY(save_song_requests(app, *list, store));
        return merged;
    }

    // Only open items count, and only an open request is held to the limit. With a limit of 5, the
    // request is added when 4 items are open and refused when 5 are.
    if (is_open_status(input.status)) {
        auto limit = song_request_list_limit(app);
        auto open_count = std::ranges::count_if(
            store.items, [](SongRequestItem const& item) { return is_open_status(item.status); });
        if (static_cast<std::uint64_t>(open_count) >= limit)
            return fail_message(list_full_text(limit));
    }
    // Stays at the largest value instead of overflowing. From 6 it goes to 7, and at time 1000 the
    // id becomes "song-request-1000-7"; the time still helps to tell ids apart once the number
    // stands still.
    if (store.seq < std::numeric_limits<std::int64_t>::max())
        ++store.seq;
    SongRequestItem item {
        .id = fmt::format("song-request-{}-{}", now, store.seq),
        .title = take_chars(title, TITLE_MAX_CHARS),
        .artist = take_chars(artist, TITLE_MAX_CHARS),
        .normalizedTitle = std::move(key),
        .requesters = {},
        .requestCount = 0,
        .source = std::string(input.source),
        .status = std::string(input.status),
        .confidence = input.confidence,
        .originalComment = take_chars(trim_white_space(input.originalComment), COMMENT_MAX_CHARS),
        .createdAt = now,
        .updatedAt = now,
    };
    // Enters the first viewer and brings requestCount from 0 to 1.
    merge_requester(item, input, username, now);
    // Must come before the item is moved into the list, which leaves its texts unspecified.
    auto added = song_request_item_to_json(item);
    store.items.push_back(std::move(item));
    TRY(save_song_requests(app, *list, store));
    return added;
}

}
