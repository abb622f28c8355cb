#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vanto::store {

// The highest stored seq of the session, 0 when it has no rows. A database error is an
// error: answering 0 would make seqs repeat.
Result<std::int64_t> max_live_event_seq(StoreRef store, std::string_view live_session_id);

// The payload column (column 0) of every row of a page statement that the caller prepared
// and bound while holding the database lock; the first failing row ends it with its error.
// Rows whose seq (column 1) `skip` accepts are left out unopened.
using SkipSeq = std::function<bool(std::int64_t seq)>;
Result<std::vector<ByteString>> collect_event_payloads(Statement& page, SkipSeq const& skip = {});
Result<std::vector<ByteString>> collect_event_payloads_of_type(Statement& page, SkipSeq const& skip = {});

// The statements the live session runs itself on these tables, under the database lock.
inline constexpr char const* LIVE_EVENTS_PAGE_OF_TYPE_SQL
    = "SELECT payload, seq FROM live_events\n"
      "WHERE live_session_id = ?1 AND seq > ?2 AND event_type = ?3\n"
      "ORDER BY seq DESC LIMIT ?4 OFFSET ?5";
inline constexpr char const* LIVE_EVENTS_PAGE_SQL = "SELECT payload, seq FROM live_events\n"
                                                    "WHERE live_session_id = ?1 AND seq > ?2\n"
                                                    "ORDER BY seq DESC LIMIT ?3 OFFSET ?4";
inline constexpr char const* LIVE_EVENT_TOTALS_SQL
    = "SELECT event_type, total FROM live_event_totals WHERE live_session_id = ?1";
inline constexpr char const* CLEAR_LIVE_EVENTS_SQL = "DELETE FROM live_events WHERE live_session_id = ?1";
inline constexpr char const* CLEAR_LIVE_EVENT_TOTALS_SQL = "DELETE FROM live_event_totals WHERE live_session_id = ?1";

// Pruning cadence: every 250th stored event.
inline constexpr std::int64_t PRUNE_EVERY = 250;

}
