/*
 * Runs a trial song request through the real detection path, so a streamer can see that requests
 * work. It stops early when the feature is off, then passes a made-up chat message to
 * detect_song_request, looks the new item up in the stored list by its comment text, and hands a
 * delayed removal to the background group before answering.
 */
#include "song_requests/test_trigger.hpp"

#include "song_requests/actions.hpp"
#include "song_requests/detection.hpp"
#include "song_requests/settings.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::song_requests {

namespace {

constexpr char const* NOT_ENABLED = "Aktifkan Playlist Request sebelum memakai Test Trigger.";
constexpr char const* NOT_RECOGNISED = "Parser tidak mengenali contoh komentar request.";
constexpr char const* ITEM_NOT_FOUND = "Item Test Trigger tidak ditemukan.";

Json sample_payload(std::int64_t t)
{
    return Json {
        { "seq", t },
        { "eventType", "message" },
        { "message", fmt::format("req VANTO Test {}", t) },
        { "username", fmt::format("vanto_test_{}", t) },
        { "displayName", "VANTO Test" },
        { "receivedAt", t },
    };
}

}

SongRequestItem const* find_item_by_comment(std::vector<SongRequestItem> const& items, std::string_view text)
{
    auto found = std::ranges::find_if(items, [&](SongRequestItem const& item) { return item.originalComment == text; });
    return found == items.end() ? nullptr : &*found;
}

Result<Json> run_song_request_test_trigger(SongRequestHandle const& app)
{
    auto settings = TRY(load_song_request_settings(*app));
    if (!song_requests_enabled(settings))
        return fail_message(NOT_ENABLED);
    // The millisecond clock goes into the comment text, so runs at different times can be told
    // apart when the item is looked up by that text.
    auto payload = sample_payload(app->now_ms());
    if (!TRY(detect_song_request(*app, payload)))
        return fail_message(NOT_RECOGNISED);
    auto store = TRY(load_song_requests(*app));
    // The pointer leads into the local `store`, which must stay unchanged until the id has been
    // read for the answer.
    auto const* item = find_item_by_comment(store.items, payload["message"].get_ref<std::string const&>());
    if (!item)
        return fail_message(ITEM_NOT_FOUND);
    // The clock belongs to the handle's owner, which outlives the group that runs the pause.
    app->background->spawn(
        [weak = std::weak_ptr<SongRequestApp const>(app), clock = &app->clock(), id = item->id](
            std::stop_token stop) mutable { delayed_song_request_removal(weak, *clock, std::move(id), stop); });
    // The removal is already scheduled here, so a failed read of the state still leaves the item
    // due to go.
    auto state = TRY(song_requests_json(*app));
    return Json {
        { "ok", true },
        { "testItemId", item->id },
        { "expiresInMs", TEST_ITEM_LIFETIME.count() },
        { "state", std::move(state) },
    };
}

void delayed_song_request_removal(
    std::weak_ptr<SongRequestApp const> const& weak, Clock const& clock, std::string id, std::stop_token const& stop)
{
    // A stop during the pause skips the removal, and the test item stays in the stored list.
    if (!clock.sleep_unless_stopped(TEST_ITEM_LIFETIME, stop))
        return;
    // The application is locked only after the pause, so a waiting removal never prolongs its
    // life.
    auto app = weak.lock();
    if (!app)
        return;
    app->store.log_if_failed(apply_song_request_action(*app, Json { { "id", std::move(id) }, { "action", "remove" } }),
        "removing the test song request");
}

}
