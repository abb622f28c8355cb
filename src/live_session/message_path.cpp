#include "live_session/message_path.hpp"

#include "common/text.hpp"
#include "live_session/payloads.hpp"
#include "store/kv_store.hpp"
#include "store/live_events.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::live_session {

namespace {
constexpr char const* DOCK_NAMESPACE = "dock";
constexpr char const* ACTIVE_SESSION_KEY = "active_session";
}

Result<std::string> get_active_dock_session(LiveSessionState const& state)
{
    return get_active_dock_session(state.reading_store());
}

Result<std::string> get_active_dock_session(store::StoreRef store)
{
    auto record = TRY(store::kv_get_readable(store, DOCK_NAMESPACE, ACTIVE_SESSION_KEY));
    if (!record)
        return std::string(DEFAULT_DOCK_SESSION);
    std::string taken;
    if (record->is_object() && record->contains("sessionId") && (*record)["sessionId"].is_string())
        taken = (*record)["sessionId"].get<std::string>();
    else if (record->is_string())
        taken = record->get<std::string>();
    if (trim_white_space(taken).empty())
        return std::string(DEFAULT_DOCK_SESSION);
    return taken;
}

Result<void> set_active_dock_session(
    LiveSessionState const& state, std::string const& session_id, std::string const& username)
{
    Json record { { "sessionId", session_id }, { "username", username }, { "updatedAt", state.clock->unix_ms() } };
    return store::kv_put(state.store(), DOCK_NAMESPACE, ACTIVE_SESSION_KEY, record);
}

Result<void> record_active_dock_session(
    LiveSessionApp const& app, std::string const& session_id, std::string const& username, DockRecordWriter writer)
{
    auto& memo = app.dock_record;
    std::lock_guard lock(memo.mutex);
    if (memo.written && memo.written->first == session_id && memo.written->second == username)
        return {};
    memo.written.reset();
    auto const asked = ++memo.asked;
    if (writer == DockRecordWriter::User) {
        // A record of the program's still waiting in the writer would land after this one.
        app.event_writer->discard_entry(DOCK_NAMESPACE, ACTIVE_SESSION_KEY);
        TRY(set_active_dock_session(*app.state, session_id, username));
        memo.written.emplace(session_id, username);
        return {};
    }
    // Stored by the event writer with the events it names, so that no caller waits on the
    // file for it, and tried again with them while the file is held. Until its batch commits,
    // each event of the session hands it over again, in place of the one still waiting.
    Json record { { "sessionId", session_id }, { "username", username }, { "updatedAt", app.now_ms() } };
    auto landed = [memo = &memo, asked, session_id, username] {
        std::lock_guard landed_lock(memo->mutex);
        if (memo->asked == asked)
            memo->written.emplace(session_id, username);
    };
    app.event_writer->hand_over_entry(store::PendingEntry { DOCK_NAMESPACE, ACTIVE_SESSION_KEY, std::move(record),
        fmt::format("The dock's active session record no longer opens and is kept as it is; events are stored "
                    "under {:?} meanwhile.",
            session_id),
        std::move(landed) });
    return {};
}

std::string fallback_dock_session(LiveSessionApp const& app) { return fmt::format("dock-session-{}", app.now_ms()); }

void complete_event_actions(Json& actions)
{
    if (!actions.is_object())
        return;
    auto defaults = default_event_actions();
    defaults["debugEvent"] = "";
    for (auto const& [key, value] : defaults.items()) {
        if (!actions.contains(key))
            actions[key] = value;
    }
}

void emit_tiktok_message(LiveSessionApp const& app, std::string const& event_type, webcast::UserIdentity const* sender,
    std::string message, Json actions)
{
    auto& session_state = *app.state;
    // The dock's session and its highest stored seq only matter while no live session key is
    // set; a key once set is never blanked again, so a set key lets every event skip both
    // database reads.
    bool key_is_set = false;
    {
        auto locked = session_state.tiktok.lock();
        if (!locked)
            return;
        key_is_set = !trim_white_space((*locked)->liveSessionKey).empty();
    }
    std::string dock_session;
    std::int64_t stored_max = 0;
    if (!key_is_set) {
        dock_session = get_active_dock_session(session_state).value_or(fallback_dock_session(app));
        stored_max = store::max_live_event_seq(session_state.reading_store(), dock_session).value_or(0);
    }

    std::shared_ptr<Json const> payload;
    std::string storage_session;
    {
        auto locked = session_state.tiktok.lock();
        if (!locked)
            return;
        auto& state = **locked;
        if (!state.active)
            return;
        if (trim_white_space(state.liveSessionKey).empty()) {
            state.liveSessionKey = dock_session;
            state.messageSeq = std::max(state.messageSeq, stored_max);
            state.messagesCoverFrom = state.messageSeq + 1;
        }
        auto now = app.now_ms();
        auto built = build_event_user_payload(sender, now);
        state.messageSeq += 1;
        state.eventTotals[event_type] += 1;
        complete_event_actions(actions);
        built["seq"] = state.messageSeq;
        built["eventType"] = event_type;
        built["message"] = std::move(message);
        built["actions"] = std::move(actions);
        state.lastMessageAt = now;
        state.messageCount = state.messageSeq;
        storage_session = state.liveSessionKey;
        payload = std::make_shared<Json const>(std::move(built));
        push_bounded(state.messages, payload, MESSAGES_KEPT);
        state.updatedAt = now;
        // Handed to the writer while the lock is held: a clear, which also holds it, then
        // finds every event numbered before it either stored or still waiting, and drops it.
        app.event_writer->hand_over(store::PendingLiveEvent {
            storage_session, state.messageSeq, event_type, payload, now, state.messages.back_text() });
    }

    // The event is stored whatever the pages and the song requests make of it: a page that
    // misses the push reads the event at its next poll, and detection reports its own
    // failures.
    (void)app.emit(TIKTOK_MESSAGE_EVENT, *payload);
    app.state->store().log_if_failed(record_active_dock_session(app, storage_session, "", DockRecordWriter::Program),
        "recording the dock's active session");
    (void)app.detect_song_request(*payload);
}

}
