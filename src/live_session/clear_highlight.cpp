#include "live_session/clear_highlight.hpp"

#include "common/collections.hpp"
#include "live_session/payloads.hpp"
#include "live_session/queries.hpp"
#include "store/live_events.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <new>
#include <string>

namespace vanto::live_session {

namespace {

// The session a clear empties, and which lists it read: a connect while the clear waits for the
// database starts lists of the new session, which the clear leaves alone.
struct ClearedSession {
    std::string id;
    std::string key;
    std::uint64_t lists_epoch = 0;
};

// The one deadline of a clear, on the clock its waits are read and slept on.
struct ClearDeadline {
    Clock const& clock;
    std::int64_t at_ms = 0;

    std::int64_t left_ms() const { return at_ms - clock.monotonic_ms(); }
};

// Reads which session a clear empties. Running out of memory under the state lock is let out
// once the lock is released: a holder that unwinds, even one that only reads, would leave the
// lock failed for the rest of the run. The state lock is taken as every poll takes it: no holder
// waits for anything while it holds it.
Result<ClearedSession> session_to_clear(LiveSessionState const& session_state)
{
    ClearedSession session;
    bool ran_out = false;
    {
        auto locked = TRY(session_state.tiktok.lock_for_reading());
        try {
            session.id = TRY(query_session_id(session_state, *locked));
            session.key = locked->liveSessionKey;
            session.lists_epoch = locked->listsEpoch;
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    if (ran_out)
        throw std::bad_alloc();
    return session;
}

// The database lock within the deadline. The event writer holds it for as long as its commit
// waits for a file another program holds, so waiting for it like any holder would add that wait
// to the clear's own.
Result<Guarded<store::Database>::Locked> lock_database(
    Guarded<store::Database>& database, ClearDeadline const& deadline)
{
    while (true) {
        if (auto locked = TRY(database.try_lock()))
            return std::move(*locked);
        auto const left = deadline.left_ms();
        if (left <= 0) {
            return fail(
                AppError::sql(fmt::format("database is locked: a write under way held it past the clear's wait of {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(CLEAR_WAIT).count()),
                    AppError::Reason::Busy));
        }
        deadline.clock.sleep_for(std::min(store::BUSY_STEP, std::chrono::milliseconds(left)));
    }
}

// Deletes the session's stored events and totals in one transaction. This is where a clear
// waits, until its deadline, while another program holds the file: no lock of the TikTok state
// is held here, so that polls and status reads go on answering meanwhile. Once the deletion has
// committed, and before the database lock goes, the session's events still waiting to be stored
// are dropped and `clear` begins: no batch can commit between the deletion and those two, and any
// event of the session handed over from then until the lists start over is dropped too.
Result<void> delete_stored_events(LiveSessionApp const& app, std::string const& session_id,
    store::LiveEventWriter::SessionClear& clear, ClearDeadline const& deadline)
{
    auto database = TRY(lock_database(app.state->db, deadline));
    if (app.before_clear_waits)
        app.before_clear_waits();
    store::BusyDeadline const busy(deadline.clock, deadline.at_ms);
    auto transaction = TRY(database->begin_immediate_transaction());
    auto events = TRY(database->prepare(store::CLEAR_LIVE_EVENTS_SQL));
    TRY(events.bind(1, std::string_view(session_id)).run());
    auto totals = TRY(database->prepare(store::CLEAR_LIVE_EVENT_TOTALS_SQL));
    TRY(totals.bind(1, std::string_view(session_id)).run());
    TRY(transaction.commit());
    clear.begin();
    app.event_writer->discard_session(session_id);
    return {};
}

}

Result<Json> clear_tiktok_messages_body(LiveSessionApp const& app)
{
    ClearDeadline const deadline { .clock = *app.wait_clock,
        .at_ms = app.wait_clock->monotonic_ms() + std::chrono::milliseconds(CLEAR_WAIT).count() };
    auto& session_state = *app.state;
    auto const session = TRY(session_to_clear(session_state));
    // Nothing in memory changes until the deletion has committed: a clear that fails (the file
    // held by another program past the deadline, no room) leaves the lists, their numbering and
    // clearSeq as the stored rows still are, so that the next events go on from the last seq
    // instead of repeating seqs the rows still hold.
    auto clear = app.event_writer->prepare_clear(session.id);
    // Running out of memory once the deletion has committed still starts the lists over, and is
    // let out once that is done (a holder of the state lock that unwinds would leave it failed for
    // the rest of the run).
    bool ran_out = false;
    try {
        TRY(delete_stored_events(app, session.id, clear, deadline));
    } catch (std::bad_alloc const&) {
        if (!clear.under_way())
            throw;
        ran_out = true;
    }
    // The rows are gone: from here the lists start over whatever came meanwhile, so this wait for
    // the state lock is not one the deadline may end (its holders never wait while holding it).
    std::int64_t clear_seq = 0;
    {
        auto locked = TRY(session_state.tiktok.lock());
        auto& state = *locked;
        // Under the lock that numbers events and hands them to the writer: from here on they are
        // numbered from 1 and stored. A disconnect meanwhile left these lists on show; a connect
        // started the lists of another session, whose events the deletion did not touch.
        bool const same_lists = state.listsEpoch == session.lists_epoch
            && (state.liveSessionKey == session.key || state.liveSessionKey == session.id);
        if (same_lists) {
            state.messages.clear();
            state.joins.clear();
            state.eventTotals.clear();
            state.clearSeq += 1;
            state.messageCount = 0;
            state.joinCount = 0;
            state.messageSeq = 0;
            state.messagesCoverFrom = 1;
            state.joinSeq = 0;
            state.updatedAt = app.now_ms();
        }
        clear.end();
        clear_seq = state.clearSeq;
    }
    if (ran_out)
        throw std::bad_alloc();
    return Json { { "clearSeq", clear_seq }, { "latestSeq", 0 }, { "ok", true } };
}

Result<Json> highlight_tiktok_message_body(LiveSessionApp const& app, std::int64_t seq, std::optional<Json> message)
{
    // The entry is made whole before anything of the state changes, and running out of memory
    // under the lock is let out once it is released: a holder that unwinds would leave the
    // lock failed for the rest of the run.
    bool found = false;
    bool ran_out = false;
    std::int64_t latest_seq = 0;
    {
        auto locked = TRY(app.state->tiktok.lock());
        auto& state = *locked;
        latest_seq = state.messageSeq;
        try {
            std::optional<Json> candidate;
            for (auto const& entry : state.messages) {
                if (event_seq(entry) == seq) {
                    candidate = entry;
                    break;
                }
            }
            if (!candidate && message && message->is_object())
                candidate = std::move(*message);
            if (candidate) {
                auto const next_seq = state.messageSeq + 1;
                auto const now = app.now_ms();
                auto& entry = *candidate;
                entry["seq"] = next_seq;
                entry["id"] = fmt::format("chat-highlight-{}-{}", next_seq, now);
                entry["manualHighlight"] = true;
                entry["testTarget"] = "chat-highlight";
                entry["receivedAt"] = now;
                if (!entry.contains("actions"))
                    entry["actions"] = default_event_actions();
                state.messages.push_back(std::move(entry));
                // Nothing below allocates.
                found = true;
                state.messageSeq = next_seq;
                latest_seq = next_seq;
                while (state.messages.size() > MESSAGES_KEPT)
                    state.messages.pop_front();
                state.updatedAt = now;
            }
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    if (ran_out)
        throw std::bad_alloc();
    if (!found)
        return Json { { "error", "message-not-found" }, { "latestSeq", latest_seq }, { "ok", false } };
    return Json { { "latestSeq", latest_seq }, { "ok", true } };
}

}
