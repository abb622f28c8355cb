/*
 * Builds the row of one live event with its payload encrypted, stores it along with a step of its
 * per-type total, and reads payloads back in encrypted form. make_live_event_row needs no
 * database, so an event can be sealed before the lock is taken. write_live_event_row works on a
 * database the caller has locked and opens no transaction of its own: the caller's transaction or
 * savepoint is what makes row and total land together. The row id it answers, with the seq, is
 * what prune_due needs afterwards.
 */
#include "store/live_events.hpp"

#include "store/detail/live_event_rows.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::store {

namespace {

constexpr char const* INSERT_ROW = "INSERT INTO live_events(live_session_id, seq, event_type, username, gift_id, "
                                   "gift_name, count, diamonds, received_at, payload)\n"
                                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// The first event of a type starts its total at 1 and later ones add 1, so three likes leave 3.
// The conflict target needs a unique index over exactly these two columns.
constexpr char const* COUNT_TOTAL = "INSERT INTO live_event_totals(live_session_id, event_type, total)\n"
                                    "VALUES(?1, ?2, 1)\n"
                                    "ON CONFLICT(live_session_id, event_type)\n"
                                    "DO UPDATE SET total = total + 1";
constexpr char const* MAX_SEQ = "SELECT COALESCE(MAX(seq), 0) FROM live_events WHERE live_session_id = ?1";

// The statement's LIMIT has already been applied when skip is asked, so a page of 50 with 3
// skipped rows answers 47. An empty skip keeps all rows.
Result<std::vector<ByteString>> collect_payload_column(Statement& page, SkipSeq const& skip)
{
    std::vector<ByteString> payloads;
    while (TRY(page.step())) {
        if (skip && skip(page.column_int64(1)))
            continue;
        payloads.push_back(page.column_blob(0));
    }
    return payloads;
}

}

namespace detail {

// Sealing is the one step that can fail; missing or mistyped members become nulls or defaults.
// payload_text is sealed in place of payload while the columns still come from payload, so both
// must describe the same event.
Result<LiveEventRow> make_live_event_row(PayloadCipher const& cipher, std::string_view live_session_id,
    std::int64_t seq, std::string_view event_type, Json const& payload, std::int64_t now_ms,
    std::string const* payload_text)
{
    // Stands in when "actions" is missing or no object, so the lookups below find nothing and take
    // their defaults.
    static Json const no_actions = Json::object();
    auto const* actions_member = find_member(payload, "actions");
    auto const& actions = actions_member && actions_member->is_object() ? *actions_member : no_actions;
    auto gift_count = integer_member_if_written_integer(actions, "giftCount").value_or(0);
    auto like_count = integer_member_if_written_integer(actions, "likeCount").value_or(0);
    // The count stored is at least 1: giftCount 5 without likeCount gives 5, while 0, 1 or a
    // negative number gives 1.
    auto larger = std::max(gift_count, like_count);
    return LiveEventRow {
        .live_session_id = std::string(live_session_id),
        .seq = seq,
        .event_type = std::string(event_type),
        .username = string_member_if_string(payload, "username"),
        .gift_id = string_member_if_string(actions, "giftId"),
        .gift_name = string_member_if_string(actions, "giftName"),
        .count = larger >= 2 ? larger : 1,
        .diamonds = integer_member_if_written_integer(actions, "diamondCount").value_or(0),
        .received_at = integer_member_if_written_integer(payload, "receivedAt").value_or(now_ms),
        .sealed = TRY(payload_text ? encrypt_json_text(cipher, *payload_text) : encrypt_payload(cipher, payload)),
    };
}

Result<std::int64_t> write_live_event_row(Database& database, LiveEventRow const& row)
{
    {
        auto insert = TRY(database.cached(INSERT_ROW));
        insert->bind(1, std::string_view(row.live_session_id))
            .bind(2, row.seq)
            .bind(3, std::string_view(row.event_type))
            .bind(4, row.username)
            .bind(5, row.gift_id)
            .bind(6, row.gift_name)
            .bind(7, row.count)
            .bind(8, row.diamonds)
            .bind(9, row.received_at)
            .bind_blob(10, row.sealed);
        TRY(insert->run());
    }
    // Read before the totals statement replaces the connection's last insert id.
    auto row_id = database.last_insert_rowid();
    auto total = TRY(database.cached(COUNT_TOTAL));
    total->bind(1, std::string_view(row.live_session_id)).bind(2, std::string_view(row.event_type));
    TRY(total->run());
    return row_id;
}

bool prune_due(std::int64_t seq, std::int64_t row_id)
{
    // Rows without a seq (pages' own records) would never reach a multiple of 250, so for
    // them the row id sets the cadence.
    auto cadence = seq > 0 ? seq : row_id;
    // Seq 500 is due and 501 is not; with seq 0, row id 750 is due. Zero is also a multiple of
    // 250, hence the test for a positive cadence.
    return cadence > 0 && cadence % PRUNE_EVERY == 0;
}

}

Result<std::int64_t> max_live_event_seq(StoreRef store, std::string_view live_session_id)
{
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->cached(MAX_SEQ));
    statement->bind(1, live_session_id);
    // An aggregate without GROUP BY answers one row even for an unknown session, so the 0 of a new
    // session comes from COALESCE in the statement.
    if (!TRY(statement->step()))
        return 0;
    return statement->column_int64(0);
}

Result<std::vector<ByteString>> collect_event_payloads(Statement& page, SkipSeq const& skip)
{
    return collect_payload_column(page, skip);
}

// The restriction to one type lies in the caller's statement, so the work here is the same as for
// a page of all types.
Result<std::vector<ByteString>> collect_event_payloads_of_type(Statement& page, SkipSeq const& skip)
{
    return collect_payload_column(page, skip);
}

}
