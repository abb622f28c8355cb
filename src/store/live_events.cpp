#include "store/live_events.hpp"

#include "store/detail/json_members.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::store {

namespace {

constexpr char const* INSERT_ROW = "INSERT INTO live_events(live_session_id, seq, event_type, username, gift_id, "
                                   "gift_name, count, diamonds, received_at, payload)\n"
                                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr char const* COUNT_TOTAL = "INSERT INTO live_event_totals(live_session_id, event_type, total)\n"
                                    "VALUES(?1, ?2, 1)\n"
                                    "ON CONFLICT(live_session_id, event_type)\n"
                                    "DO UPDATE SET total = total + 1";
constexpr char const* MAX_SEQ = "SELECT COALESCE(MAX(seq), 0) FROM live_events WHERE live_session_id = ?1";

struct EventColumns {
    std::optional<std::string> username;
    std::optional<std::string> gift_id;
    std::optional<std::string> gift_name;
    std::int64_t count;
    std::int64_t diamonds;
    std::int64_t received_at;
};

EventColumns columns_of(Json const& payload, std::int64_t now_ms)
{
    static Json const no_actions = Json::object();
    auto actions_member = payload.is_object() ? payload.find("actions") : payload.end();
    auto const& actions = (payload.is_object() && actions_member != payload.end() && actions_member->is_object())
        ? *actions_member
        : no_actions;
    auto gift_count = detail::integer_member(actions, "giftCount").value_or(0);
    auto like_count = detail::integer_member(actions, "likeCount").value_or(0);
    auto larger = std::max(gift_count, like_count);
    return EventColumns {
        .username = detail::string_member(payload, "username"),
        .gift_id = detail::string_member(actions, "giftId"),
        .gift_name = detail::string_member(actions, "giftName"),
        .count = larger >= 2 ? larger : 1,
        .diamonds = detail::integer_member(actions, "diamondCount").value_or(0),
        .received_at = detail::integer_member(payload, "receivedAt").value_or(now_ms),
    };
}

// Answers the new row's id, read before the totals statement replaces the connection's
// last insert id.
Result<std::int64_t> write_event(Database& database, std::string_view live_session_id, std::int64_t seq,
    std::string_view event_type, EventColumns const& columns, ByteString const& sealed)
{
    auto row = TRY(database.prepare(INSERT_ROW));
    row.bind(1, live_session_id)
        .bind(2, seq)
        .bind(3, event_type)
        .bind(4, columns.username)
        .bind(5, columns.gift_id)
        .bind(6, columns.gift_name)
        .bind(7, columns.count)
        .bind(8, columns.diamonds)
        .bind(9, columns.received_at)
        .bind_blob(10, sealed);
    TRY(row.run());
    auto row_id = database.last_insert_rowid();
    auto total = TRY(database.prepare(COUNT_TOTAL));
    total.bind(1, live_session_id).bind(2, event_type);
    TRY(total.run());
    TRY(database.execute("COMMIT"));
    return row_id;
}

Result<std::vector<ByteString>> collect_payload_column(Statement& page)
{
    std::vector<ByteString> payloads;
    while (TRY(page.step()))
        payloads.push_back(page.column_blob(0));
    return payloads;
}

}

Result<void> insert_live_events(StoreRef store, std::string_view live_session_id, std::int64_t seq,
    std::string_view event_type, Json const& payload)
{
    auto columns = columns_of(payload, store.clock.unix_ms());
    auto sealed = TRY(encrypt_payload(store.cipher, payload));

    std::optional<AppError> prune_error;
    {
        auto database = TRY(store.db.lock());
        TRY(database->execute("BEGIN DEFERRED"));
        auto row_id = write_event(*database, live_session_id, seq, event_type, columns, sealed);
        if (!row_id) {
            detail::roll_back_if_open(*database);
            return fail(row_id.error());
        }
        // Rows without a seq (test events, pages) would never reach a multiple of 250, so
        // for them the row id sets the cadence.
        auto cadence = seq > 0 ? seq : *row_id;
        if (cadence > 0 && cadence % PRUNE_EVERY == 0) {
            if (auto pruned = prune_live_events(*database); !pruned)
                prune_error = pruned.error();
        }
    }
    if (prune_error)
        store.log_line(fmt::format("live event prune failed: {}", prune_error->text()));
    return {};
}

Result<std::int64_t> max_live_event_seq(StoreRef store, std::string_view live_session_id)
{
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->prepare(MAX_SEQ));
    statement.bind(1, live_session_id);
    if (!TRY(statement.step()))
        return 0;
    return statement.column_int64(0);
}

Result<std::vector<ByteString>> collect_event_payloads(Statement& page) { return collect_payload_column(page); }

Result<std::vector<ByteString>> collect_event_payloads_of_type(Statement& page) { return collect_payload_column(page); }

}
