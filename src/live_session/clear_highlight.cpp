#include "live_session/clear_highlight.hpp"

#include "common/collections.hpp"
#include "live_session/payloads.hpp"
#include "live_session/queries.hpp"
#include "store/live_events.hpp"

#include <fmt/format.h>
#include <new>

namespace vanto::live_session {

Result<Json> clear_tiktok_messages_body(LiveSessionApp const& app)
{
    auto& session_state = *app.state;
    // The deletion and the reset happen under one holding of the TikTok state lock (with the
    // database lock taken inside it, the one order the two allow). An event is numbered and
    // handed to the writer under that lock too, so none can be numbered before the reset and
    // stored after the deletion, which would leave a stale row whose seq the next events
    // repeat; and the session's events still waiting to be stored belong to before the
    // clear, so they are dropped with the rows. Nothing in memory changes until the deletion
    // has committed: a clear that fails (the file held by another program, no room) leaves the
    // lists, their numbering and clearSeq as the stored rows still are, so that the next
    // events go on from the last seq instead of repeating seqs the rows still hold.
    // Running out of memory under the lock is let out once it is released (a holder that
    // unwinds would leave the lock failed for the rest of the run); nothing in memory has
    // changed then, unless the deletion had committed, and then the lists are reset as well.
    bool ran_out = false;
    std::int64_t clear_seq = 0;
    {
        auto locked = TRY(session_state.tiktok.lock());
        auto& state = *locked;
        bool committed = false;
        try {
            auto session_id = TRY(query_session_id(session_state, state));
            auto database = TRY(session_state.db.lock());
            auto transaction = TRY(database->begin_transaction());
            auto events = TRY(database->prepare(store::CLEAR_LIVE_EVENTS_SQL));
            TRY(events.bind(1, std::string_view(session_id)).run());
            auto totals = TRY(database->prepare(store::CLEAR_LIVE_EVENT_TOTALS_SQL));
            TRY(totals.bind(1, std::string_view(session_id)).run());
            TRY(transaction.commit());
            committed = true;
            // Still under the database lock, so that no batch commits between the deletion and
            // the drop of what waits.
            app.event_writer->discard_session(session_id);
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
        if (committed) {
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
