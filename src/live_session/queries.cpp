#include "live_session/queries.hpp"

#include "common/collections.hpp"
#include "common/text.hpp"
#include "live_session/message_path.hpp"
#include "live_session/opened_events.hpp"
#include "store/live_events.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_set>

namespace vanto::live_session {

namespace {

constexpr std::int64_t PAGE_LIMIT_MAX = 500;

// A stored row that a messages reply takes: the row as a value, or, for a reply written as
// text, the row opened as text; with what the reply orders and picks it by.
struct StoredPick {
    Json value;
    std::shared_ptr<OpenedEvent const> opened;
    std::optional<std::int64_t> exact_seq;
    std::int64_t seq = 0;
    std::optional<std::string> event_type;
};

// The page's rows, oldest first, opened as values or as texts. A row that does not open is
// left out.
Result<std::vector<StoredPick>> read_stored_page(LiveSessionState const& session_state, std::string const& session_id,
    std::int64_t since, std::optional<std::string> const& type_filter, std::int64_t limit, std::int64_t offset,
    store::SkipSeq const& skip, bool as_text)
{
    std::vector<store::ByteString> payloads;
    {
        auto database = TRY(session_state.reading_store().db.lock());
        if (type_filter) {
            auto page = TRY(database->prepare(store::LIVE_EVENTS_PAGE_OF_TYPE_SQL));
            page.bind(1, std::string_view(session_id))
                .bind(2, since)
                .bind(3, std::string_view(*type_filter))
                .bind(4, limit)
                .bind(5, offset);
            payloads = TRY(store::collect_event_payloads_of_type(page, skip));
        } else {
            auto page = TRY(database->prepare(store::LIVE_EVENTS_PAGE_SQL));
            page.bind(1, std::string_view(session_id)).bind(2, since).bind(3, limit).bind(4, offset);
            payloads = TRY(store::collect_event_payloads(page, skip));
        }
    }
    std::reverse(payloads.begin(), payloads.end());
    std::vector<StoredPick> rows;
    rows.reserve(payloads.size());
    for (auto const& payload : payloads) {
        if (as_text) {
            auto opened = session_state.opened_events->open(session_state.cipher, payload);
            if (opened)
                rows.push_back(StoredPick { .value = {},
                    .opened = opened,
                    .exact_seq = opened->exact_seq,
                    .seq = opened->seq,
                    .event_type = opened->event_type });
        } else if (auto value = store::decrypt_payload(session_state.cipher, payload)) {
            auto exact = exact_event_seq(*value);
            auto seq = event_seq(*value);
            auto type = event_type_text(*value);
            rows.push_back(StoredPick { .value = std::move(*value),
                .opened = {},
                .exact_seq = exact,
                .seq = seq,
                .event_type = std::move(type) });
        }
    }
    return rows;
}

// True when every stored row of the session with a seq above `since` also sits, unchanged,
// on the in-memory list. The list's events are stored copies of the same payload; what the
// list lacks is rows from before the key was adopted and rows it has dropped for its bound.
bool messages_cover(TikTokState const& state, std::int64_t since)
{
    if (trim_white_space(state.liveSessionKey).empty())
        return false;
    if (since < state.messagesCoverFrom - 1)
        return false;
    if (state.messages.size() >= MESSAGES_KEPT && since < event_seq(state.messages.front()) - 1)
        return false;
    return true;
}

// The session's totals per event type: its stored rows, and the events on the feed that are
// not stored (waiting for the file, or refused by it), so that counters agree with the feed.
// With them, how many are not stored: a page that said an event is not stored yet learns
// from it when the file took it.
struct EventTotals {
    Json per_type;
    std::int64_t unstored = 0;
};

Result<EventTotals> read_event_totals(LiveSessionApp const& app, std::string const& session_id)
{
    Json totals = Json::object();
    {
        auto database = TRY(app.state->reading_store().db.lock());
        auto statement = TRY(database->prepare(store::LIVE_EVENT_TOTALS_SQL));
        statement.bind(1, std::string_view(session_id));
        while (TRY(statement.step()))
            totals[statement.column_text(0)] = statement.column_int64(1);
    }
    std::int64_t unstored = 0;
    for (auto const& [event_type, count] : app.event_writer->unstored_totals(session_id)) {
        totals[event_type] = integer_member_if_whole_number(totals, event_type).value_or(0) + count;
        unstored += count;
    }
    return EventTotals { .per_type = std::move(totals), .unstored = unstored };
}

}

std::set<std::string> parse_event_type_set(std::optional<std::vector<std::string>> const& events)
{
    std::set<std::string> types;
    if (!events)
        return types;
    for (auto const& item : *events) {
        if (!trim_white_space(item).empty())
            types.insert(item);
    }
    return types;
}

Result<std::string> query_session_id(LiveSessionState const& session_state, TikTokState const& state)
{
    if (!trim_white_space(state.liveSessionKey).empty())
        return state.liveSessionKey;
    return get_active_dock_session(session_state.reading_store());
}

Result<Json> get_tiktok_joins_body(LiveSessionApp const& app, std::optional<std::int64_t> since)
{
    auto locked = TRY(app.state->tiktok.lock_for_reading());
    auto const& state = *locked;
    return Json {
        { "clearSeq", state.clearSeq },
        { "joins", collect_events_after_seq(state.joins, since.value_or(0)) },
        { "latestSeq", state.joinSeq },
        { "status", tiktok_status_json(state) },
    };
}

namespace {

// An event of the in-memory list that a messages reply takes: a copy of the event, or, for a
// reply written as text, a reference to its text.
struct MemoryPick {
    std::int64_t seq = 0;
    Json value;
    std::shared_ptr<std::string const> text;
};

// Everything a messages reply shows, its events in reply order: the stored rows and the
// in-memory events, each seq once, ascending.
// Json's noexcept default constructor reaches the allocating branches of kinds it is never
// asked for; a null value allocates nothing.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct MessagesParts {
    Json status;
    std::int64_t clear_seq = 0;
    std::int64_t latest = 0;
    Json totals;
    std::int64_t unstored = 0;
    std::vector<StoredPick> stored;
    std::vector<MemoryPick> memory;
    // Indexes into `stored` (below its size) and then into `memory`.
    std::vector<std::size_t> order;
};

bool taken_from_memory(EventRing::Entry const& entry, std::set<std::string> const& types)
{
    if (types.empty() || entry.highlighted)
        return true;
    return entry.event_type && types.contains(*entry.event_type);
}

Result<MessagesParts> gather_messages(LiveSessionApp const& app, MessagesQueryArgs const& args, bool as_text)
{
    auto& session_state = *app.state;
    auto since = args.since.value_or(0);
    auto types = parse_event_type_set(args.events);
    bool event_type_counts = args.event_type && !trim_white_space(*args.event_type).empty();
    bool paged = args.limit.has_value() || args.offset.has_value() || event_type_counts;
    std::optional<std::string> type_filter;
    if (event_type_counts)
        type_filter = *args.event_type;
    else if (types.size() == 1)
        type_filter = *types.begin();
    auto limit = std::clamp<std::int64_t>(args.limit.value_or(PAGE_LIMIT_MAX), 1, PAGE_LIMIT_MAX);
    auto offset = std::max<std::int64_t>(args.offset.value_or(0), 0);

    MessagesParts parts;
    std::string session_id;
    std::int64_t message_seq = 0;
    bool memory_covers = false;
    // Stored rows numbered from here on are the very events this process put on the list.
    auto same_as_listed_from = std::numeric_limits<std::int64_t>::max();
    {
        auto locked = TRY(session_state.tiktok.lock_for_reading());
        auto const& state = *locked;
        parts.status = tiktok_status_json(state);
        session_id = TRY(query_session_id(session_state, state));
        message_seq = state.messageSeq;
        parts.clear_seq = state.clearSeq;
        if (!paged) {
            for (auto const& entry : state.messages.entries()) {
                if (entry.seq <= since || !taken_from_memory(entry, types))
                    continue;
                if (as_text)
                    parts.memory.push_back(MemoryPick { .seq = entry.seq, .value = {}, .text = entry.text });
                else
                    parts.memory.push_back(MemoryPick { .seq = entry.seq, .value = *entry.value, .text = {} });
            }
        }
        memory_covers = !paged && messages_cover(state, since);
        if (!trim_white_space(state.liveSessionKey).empty())
            same_as_listed_from = state.messagesCoverFrom;
    }

    // Overlays poll with the last seq they saw, which the in-memory list nearly always
    // covers: every stored row it would return is already there, so the store is skipped.
    if (!memory_covers) {
        // A stored row that is also a picked event of the list would only be opened, read and
        // written again to give the same event, which the pick then supplies.
        std::unordered_set<std::int64_t> picked;
        std::unordered_set<std::int64_t> picked_twice;
        for (auto const& pick : parts.memory) {
            if (pick.seq >= same_as_listed_from && !picked.insert(pick.seq).second)
                picked_twice.insert(pick.seq);
        }
        // Where the list holds a seq twice, the stored row decides, as it always has.
        for (auto seq : picked_twice)
            picked.erase(seq);
        auto skip = [&](std::int64_t seq) { return picked.contains(seq); };
        parts.stored = TRY(read_stored_page(session_state, session_id, since, type_filter, limit, offset,
            picked.empty() ? store::SkipSeq {} : store::SkipSeq(skip), as_text));
        if (!type_filter && !types.empty())
            std::erase_if(parts.stored,
                [&](StoredPick const& row) { return !row.event_type || !types.contains(*row.event_type); });
    }

    parts.order.resize(parts.stored.size());
    std::iota(parts.order.begin(), parts.order.end(), std::size_t { 0 });
    if (!paged) {
        std::unordered_set<std::int64_t> seen;
        seen.reserve(parts.stored.size() + parts.memory.size());
        for (auto const& row : parts.stored) {
            if (row.exact_seq)
                seen.insert(*row.exact_seq);
        }
        for (std::size_t index = 0; index < parts.memory.size(); ++index) {
            if (seen.insert(parts.memory[index].seq).second)
                parts.order.push_back(parts.stored.size() + index);
        }
        auto seq_at = [&](std::size_t index) {
            return index < parts.stored.size() ? parts.stored[index].seq
                                               : parts.memory[index - parts.stored.size()].seq;
        };
        auto by_seq = [&](std::size_t left, std::size_t right) { return seq_at(left) < seq_at(right); };
        // The list is nearly always in order already.
        if (!std::ranges::is_sorted(parts.order, by_seq))
            std::ranges::stable_sort(parts.order, by_seq);
    }

    auto stored_max = store::max_live_event_seq(session_state.reading_store(), session_id);
    if (!stored_max && stored_max.error().is(AppError::Reason::LockFailed))
        return fail(stored_max.error());
    parts.latest = std::max(message_seq, stored_max.value_or(0));
    auto totals = TRY(read_event_totals(app, session_id));
    parts.totals = std::move(totals.per_type);
    parts.unstored = totals.unstored;
    return parts;
}

}

Result<Json> get_tiktok_messages_body(LiveSessionApp const& app, MessagesQueryArgs const& args)
{
    auto parts = TRY(gather_messages(app, args, false));
    std::vector<Json> events;
    events.reserve(parts.order.size());
    for (auto index : parts.order) {
        if (index < parts.stored.size())
            events.push_back(std::move(parts.stored[index].value));
        else
            events.push_back(std::move(parts.memory[index - parts.stored.size()].value));
    }
    return Json {
        { "clearSeq", parts.clear_seq },
        { "eventTotals", std::move(parts.totals) },
        { "latestSeq", parts.latest },
        { "messages", std::move(events) },
        { "status", std::move(parts.status) },
        { "unstored", parts.unstored },
    };
}

Result<std::string> get_tiktok_messages_text(LiveSessionApp const& app, MessagesQueryArgs const& args)
{
    auto parts = TRY(gather_messages(app, args, true));
    std::size_t event_bytes = 0;
    for (auto const& pick : parts.memory)
        event_bytes += pick.text->size() + 1;
    for (auto const& row : parts.stored)
        event_bytes += row.opened->text.size() + 1;
    // The members in the order the object's writer puts them (by name), each value written
    // as that writer would, so that the text equals the body's.
    std::string text;
    text.reserve(event_bytes + 1024);
    text += R"({"clearSeq":)";
    text += to_compact_json(Json(parts.clear_seq));
    text += R"(,"eventTotals":)";
    text += to_compact_json(parts.totals);
    text += R"(,"latestSeq":)";
    text += to_compact_json(Json(parts.latest));
    text += R"(,"messages":[)";
    bool first = true;
    for (auto index : parts.order) {
        if (!first)
            text += ',';
        first = false;
        if (index < parts.stored.size())
            text += parts.stored[index].opened->text;
        else
            text += *parts.memory[index - parts.stored.size()].text;
    }
    text += R"(],"status":)";
    text += to_compact_json(parts.status);
    text += R"(,"unstored":)";
    text += to_compact_json(Json(parts.unstored));
    text += '}';
    return text;
}

std::optional<PollCounts> poll_counts(LiveSessionApp const& app)
{
    auto const& session_state = *app.state;
    if (session_state.db.failed())
        return std::nullopt;
    return PollCounts { .live_state = session_state.tiktok.changes(), .store = session_state.db.changes() };
}

Result<Json> get_tiktok_events_body(LiveSessionApp const& app, EventsQueryArgs const& args)
{
    Json joins_part { { "clearSeq", 0 }, { "joins", Json::array() }, { "latestSeq", 0 } };
    if (args.joins)
        joins_part = TRY(get_tiktok_joins_body(app, args.join_since));

    Json messages_part { { "clearSeq", 0 }, { "eventTotals", Json::object() }, { "latestSeq", 0 },
        { "messages", Json::array() } };
    if (args.messages)
        messages_part = TRY(get_tiktok_messages_body(app, args.messages_args));

    Json status = member_or(messages_part, "status", member_or(joins_part, "status", Json::object()));
    return Json {
        { "eventTotals", member_or(messages_part, "eventTotals", Json::object()) },
        { "joinClearSeq", integer_member_if_whole_number(joins_part, "clearSeq").value_or(0) },
        { "joins", member_or(joins_part, "joins", Json::array()) },
        { "latestJoinSeq", integer_member_if_whole_number(joins_part, "latestSeq").value_or(0) },
        { "latestMessageSeq", integer_member_if_whole_number(messages_part, "latestSeq").value_or(0) },
        { "messageClearSeq", integer_member_if_whole_number(messages_part, "clearSeq").value_or(0) },
        { "messages", member_or(messages_part, "messages", Json::array()) },
        { "ok", true },
        { "status", std::move(status) },
    };
}

}
