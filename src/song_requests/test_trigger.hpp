#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "song_requests/context.hpp"
#include "song_requests/song_request_store.hpp"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::song_requests {

inline constexpr std::chrono::milliseconds TEST_ITEM_LIFETIME { 8'000 };

// Feeds detection a built "req VANTO Test <t>" comment and answers {"ok", "testItemId",
// "expiresInMs", "state"}; the item is removed again 8 s later.
Result<Json> run_song_request_test_trigger(SongRequestHandle const& app);

// The first item whose originalComment equals the text.
SongRequestItem const* find_item_by_comment(std::vector<SongRequestItem> const& items, std::string_view text);

// Pauses 8 s on `clock`, holding the application only weakly, then removes the item when the
// application still lives and no stop was requested; reports nothing. The caller keeps the
// clock alive for the pause (the handle's background group joins this before it goes).
void delayed_song_request_removal(
    std::weak_ptr<SongRequestApp const> const& app, Clock const& clock, std::string id, std::stop_token const& stop);

}
