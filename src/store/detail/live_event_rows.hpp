#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/database.hpp"
#include "store/sealed_payload.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::store::detail {

// One live event made ready for its row: the columns read from the payload and the sealed
// payload, so that the database lock is held only for the statements.
struct LiveEventRow {
    std::string live_session_id;
    std::int64_t seq = 0;
    std::string event_type;
    std::optional<std::string> username;
    std::optional<std::string> gift_id;
    std::optional<std::string> gift_name;
    std::int64_t count = 1;
    std::int64_t diamonds = 0;
    std::int64_t received_at = 0;
    ByteString sealed;
};

// Reads the columns and seals the payload, or `payload_text` when given, which must be the
// payload written as compact JSON; `now_ms` stands in for a missing "receivedAt".
Result<LiveEventRow> make_live_event_row(PayloadCipher const& cipher, std::string_view live_session_id,
    std::int64_t seq, std::string_view event_type, Json const& payload, std::int64_t now_ms,
    std::string const* payload_text = nullptr);

// Runs the row statement and the totals statement inside the caller's transaction and
// answers the new row's id.
Result<std::int64_t> write_live_event_row(Database& database, LiveEventRow const& row);

// Whether storing this row calls for a prune: every 250th seq, or for rows without a seq
// (0 or below) every 250th row id.
bool prune_due(std::int64_t seq, std::int64_t row_id);

}
