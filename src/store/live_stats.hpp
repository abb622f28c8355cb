#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <optional>
#include <string_view>

namespace vanto::store {

// Body of record_live_event: stores the page's event (a LiveEventInput value) as a
// live_events row without a seq and adds its counts to the session's live_stats row, both
// in one transaction. Answers {"ok": true}.
Result<Json> save_live_event_and_stats(StoreRef store, Json const& input);

// Body of get_live_stats: the statistics object of one session ({"liveSessionId": id}
// when it has none), or without an id {"items": [...]}, the 50 most recently updated.
Result<Json> query_live_stats(StoreRef store, std::optional<std::string_view> live_session_id);

}
