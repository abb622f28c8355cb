/*
 * Records a single event given as JSON, adds it to its session's running statistics in the same
 * transaction, and answers those statistics as JSON. On saving, the input is read into columns and
 * sealed before the database is locked; row and statistics are then written and committed, and
 * pruning follows on some row ids. Queries read the statistics table alone, for one session or for
 * the 50 most recently updated. These statistics are separate from the per-type totals in
 * live_event_totals, which the statements here leave alone.
 */
#include "store/live_stats.hpp"

#include "store/live_events.hpp"

#include <fmt/format.h>
#include <limits>

namespace vanto::store {

namespace {

constexpr char const* INSERT_EVENT_ROW
    = "INSERT INTO live_events(live_session_id, event_type, username, gift_id, gift_name, "
      "count, diamonds, received_at, payload)\n"
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// A session's first event inserts its amounts as they are; later ones add theirs, which excluded
// holds, to the stored totals. updated_at is replaced instead of added, and the viewer columns are
// not named, so an update keeps them.
constexpr char const* ADD_STATS
    = "INSERT INTO live_stats(live_session_id, gift_total, diamond_total, like_total, follow_total, "
      "share_total, join_total, updated_at)\n"
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
      "ON CONFLICT(live_session_id) DO UPDATE SET\n"
      "gift_total = gift_total + excluded.gift_total,\n"
      "diamond_total = diamond_total + excluded.diamond_total,\n"
      "like_total = like_total + excluded.like_total,\n"
      "follow_total = follow_total + excluded.follow_total,\n"
      "share_total = share_total + excluded.share_total,\n"
      "join_total = join_total + excluded.join_total,\n"
      "updated_at = excluded.updated_at";
// stats_object reads these columns by position, so a change of order must be made in both places.
// The closing newline lets a FROM clause be appended directly.
constexpr char const* STATS_COLUMNS
    = "SELECT live_session_id, viewer_total, viewer_max, gift_total, diamond_total, like_total, "
      "follow_total, share_total, join_total, updated_at\n";
constexpr char const* ONE_SESSION = "FROM live_stats WHERE live_session_id = ?1";
constexpr char const* NEWEST_SESSIONS = "FROM live_stats ORDER BY updated_at DESC LIMIT 50";

// Holds the values as the row stores them: a missing count stays 0 here, and increments_of raises
// it to 1 for the statistics alone.
struct RecordedEvent {
    std::string live_session_id;
    std::string event_type;
    std::optional<std::string> username;
    std::optional<std::string> gift_id;
    std::optional<std::string> gift_name;
    std::int64_t count;
    std::int64_t diamonds;
    std::int64_t received_at;
};

// What one event adds to each total; a field left at 0 leaves its total unchanged.
struct StatsIncrements {
    std::int64_t gift = 0;
    std::int64_t diamond = 0;
    std::int64_t like = 0;
    std::int64_t follow = 0;
    std::int64_t share = 0;
    std::int64_t join = 0;
};

// Bad input is not refused: a missing or mistyped member takes its default. An input of just
// "eventType": "gift" becomes a gift in session "default-live" with count 0, diamonds 0 and the
// current time. Gift members are read from the top level, not from an "actions" object as
// make_live_event_row does.
RecordedEvent read_input(Json const& input, std::int64_t now_ms)
{
    return RecordedEvent {
        .live_session_id = string_member_if_string(input, "liveSessionId").value_or("default-live"),
        .event_type = string_member_if_string(input, "eventType").value_or("message"),
        .username = string_member_if_string(input, "username"),
        .gift_id = string_member_if_string(input, "giftId"),
        .gift_name = string_member_if_string(input, "giftName"),
        .count = integer_member_if_written_integer(input, "count").value_or(0),
        .diamonds = integer_member_if_written_integer(input, "diamonds").value_or(0),
        .received_at = integer_member_if_written_integer(input, "receivedAt").value_or(now_ms),
    };
}

// A huge count times a huge diamond value must not wrap into a negative total.
std::int64_t saturating_product(std::int64_t left, std::int64_t right)
{
    std::int64_t product = 0;
    // The builtin answers true when the exact product does not fit, and the signs then pick the
    // limit: equal signs give the maximum, different ones the minimum. increments_of passes two
    // positive factors, so there it can only reach the maximum.
    if (__builtin_mul_overflow(left, right, &product))
        return (left < 0) == (right < 0) ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
    return product;
}

// A gift with count 3 and diamonds 10 adds 3 gifts and 30 diamonds; with count 0 it adds 1 and 10.
// A like with count 15 adds 15, but a follow, share or join adds 1 whatever its count. Other types
// add nothing, yet their event still creates the session's statistics row or moves its updated_at.
StatsIncrements increments_of(RecordedEvent const& event)
{
    auto counted = event.count >= 2 ? event.count : 1;
    StatsIncrements increments;
    if (event.event_type == "gift") {
        increments.gift = counted;
        // diamonds is the value of one gift, so it is multiplied by the count; zero or negative
        // values add nothing.
        increments.diamond = event.diamonds >= 1 ? saturating_product(counted, event.diamonds) : 0;
    } else if (event.event_type == "like") {
        increments.like = counted;
    } else if (event.event_type == "follow") {
        increments.follow = 1;
    } else if (event.event_type == "share") {
        increments.share = 1;
    } else if (event.event_type == "join") {
        increments.join = 1;
    }
    return increments;
}

// Answers the new row's id, read before the statistics statement replaces the
// connection's last insert id.
Result<std::int64_t> write_event_and_stats(
    Database& database, RecordedEvent const& event, ByteString const& sealed, std::int64_t now_ms)
{
    // Needs the caller's open transaction: if the statistics statement fails, this row has already
    // been inserted and must be undone with it.
    auto row = TRY(database.prepare(INSERT_EVENT_ROW));
    row.bind(1, std::string_view(event.live_session_id))
        .bind(2, std::string_view(event.event_type))
        .bind(3, event.username)
        .bind(4, event.gift_id)
        .bind(5, event.gift_name)
        .bind(6, event.count)
        .bind(7, event.diamonds)
        .bind(8, event.received_at)
        .bind_blob(9, sealed);
    TRY(row.run());
    auto row_id = database.last_insert_rowid();
    auto increments = increments_of(event);
    auto stats = TRY(database.prepare(ADD_STATS));
    stats.bind(1, std::string_view(event.live_session_id))
        .bind(2, increments.gift)
        .bind(3, increments.diamond)
        .bind(4, increments.like)
        .bind(5, increments.follow)
        .bind(6, increments.share)
        .bind(7, increments.join)
        .bind(8, now_ms);
    TRY(stats.run());
    return row_id;
}

Json stats_object(Statement const& row)
{
    return Json {
        { "liveSessionId", row.column_text(0) },
        { "viewerTotal", row.column_int64(1) },
        { "viewerMax", row.column_int64(2) },
        { "giftTotal", row.column_int64(3) },
        { "diamondTotal", row.column_int64(4) },
        { "likeTotal", row.column_int64(5) },
        { "followTotal", row.column_int64(6) },
        { "shareTotal", row.column_int64(7) },
        { "joinTotal", row.column_int64(8) },
        { "updatedAt", row.column_int64(9) },
    };
}

}

Result<Json> save_live_event_and_stats(StoreRef store, Json const& input)
{
    auto now_ms = store.clock.unix_ms();
    auto event = read_input(input, now_ms);
    // The whole input is sealed, including members that have no column. Doing it before the lock
    // keeps others from waiting on the encryption, and a failure here leaves nothing written.
    auto sealed = TRY(encrypt_payload(store.cipher, input));

    // Lives outside the locked block so that a failed prune is logged after the lock is released.
    std::optional<AppError> prune_error;
    {
        auto database = TRY(store.db.lock());
        auto transaction = TRY(database->begin_transaction());
        auto row_id = TRY(write_event_and_stats(*database, event, sealed, now_ms));
        TRY(transaction.commit());
        // These rows carry no seq; without this the pages could grow the table without bound.
        if (row_id > 0 && row_id % PRUNE_EVERY == 0) {
            // Runs after the commit, so a failed prune cannot take the event back, and the caller
            // is still answered ok.
            if (auto pruned = prune_live_events(*database); !pruned)
                prune_error = pruned.error();
        }
    }
    if (prune_error)
        store.log_line(fmt::format("live event prune failed: {}", prune_error->text()));
    return Json { { "ok", true } };
}

// The two forms answer different shapes: one session gives its statistics object directly, no
// session gives a list under "items".
Result<Json> query_live_stats(StoreRef store, std::optional<std::string_view> live_session_id)
{
    auto database = TRY(store.db.lock());
    if (live_session_id) {
        auto statement = TRY(database->prepare(std::string(STATS_COLUMNS) + ONE_SESSION));
        statement.bind(1, *live_session_id);
        // A session without statistics is no error: the answer holds its id and none of the
        // totals, so readers must cope with their absence.
        if (!TRY(statement.step()))
            return Json { { "liveSessionId", *live_session_id } };
        return stats_object(statement);
    }
    auto statement = TRY(database->prepare(std::string(STATS_COLUMNS) + NEWEST_SESSIONS));
    auto items = Json::array();
    // A failing step ends the query with its error, and the items gathered so far are dropped.
    while (TRY(statement.step()))
        items.push_back(stats_object(statement));
    return Json { { "items", std::move(items) } };
}

}
