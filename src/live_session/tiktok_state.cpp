/*
 * Fills in, labels and reports the record of the live connection, and prepares events for its
 * ring. An event pushed into the ring is serialized and examined once, partly by the helpers at
 * the end, so polls can pick entries without searching the JSON again. Nothing here takes a lock,
 * so a caller sharing a record must hold its lock across the call.
 */
#include "live_session/tiktok_state.hpp"

#include "common/collections.hpp"

namespace vanto::live_session {

TikTokState set_tiktok_disconnected() { return set_tiktok_disconnected(*system_clock()); }

TikTokState set_tiktok_disconnected(Clock const& clock)
{
    // The member defaults supply the rest. generation and listsEpoch start at 0 too, so assigning
    // this result over a live record rewinds them.
    TikTokState state;
    state.updatedAt = clock.unix_ms();
    return state;
}

Json tiktok_status_json(TikTokState const& state)
{
    // The event lists, eventTotals and the sequence counters stay out of this object.
    return Json {
        { "isConnected", state.isConnected },
        { "isConnecting", state.isConnecting },
        { "joinCount", state.joinCount },
        { "lastError", state.lastError },
        { "lastMessageAt", state.lastMessageAt },
        { "lastWarning", state.lastWarning },
        { "liveSessionKey", state.liveSessionKey },
        { "messageCount", state.messageCount },
        { "roomId", state.roomId },
        { "status", state.status },
        { "totalViewerCount", state.totalViewerCount },
        { "updatedAt", state.updatedAt },
        { "username", state.username },
        { "viewerCount", state.viewerCount },
    };
}

void set_connection_phase(TikTokState& state, ConnectionPhase phase)
{
    switch (phase) {
    case ConnectionPhase::Disconnected:
        state.status = "disconnected";
        break;
    case ConnectionPhase::Connecting:
        state.status = "connecting";
        break;
    case ConnectionPhase::Connected:
        state.status = "connected";
        break;
    case ConnectionPhase::Error:
        state.status = "error";
        break;
    }
    // Error and Disconnected clear both flags. lastError and updatedAt are left to the caller.
    state.isConnected = phase == ConnectionPhase::Connected;
    state.isConnecting = phase == ConnectionPhase::Connecting;
}

void EventRing::push_back(Json value) { push_back(std::make_shared<Json const>(std::move(value))); }

void EventRing::push_back(std::shared_ptr<Json const> value)
{
    // Everything is read through the pointer before it is moved into the entry below, and it must
    // not be null.
    auto text = std::make_shared<std::string const>(to_compact_json(*value));
    auto seq = event_seq(*value);
    auto type = event_type_text(*value);
    bool highlighted = is_highlight_event(*value);
    m_entries.push_back(Entry { .value = std::move(value),
        .text = std::move(text),
        .seq = seq,
        .event_type = std::move(type),
        .highlighted = highlighted });
}

std::optional<std::int64_t> exact_event_seq(Json const& event)
{
    if (!event.is_object())
        return std::nullopt;
    auto seq = event.find("seq");
    if (seq == event.end())
        return std::nullopt;
    return json_whole_number(*seq);
}

std::optional<std::string> event_type_text(Json const& event)
{
    if (!event.is_object())
        return std::nullopt;
    auto type = event.find("eventType");
    // The type check comes first because get would throw on a number or null.
    if (type == event.end() || !type->is_string())
        return std::nullopt;
    return type->get<std::string>();
}

bool is_highlight_event(Json const& event)
{
    if (!event.is_object())
        return false;
    auto manual = event.find("manualHighlight");
    auto target = event.find("testTarget");
    // Comparing whole JSON values means 1 or "true" does not count as true, and a target that is
    // not text compares unequal instead of throwing.
    return (manual != event.end() && *manual == Json(true))
        || (target != event.end() && *target == Json("chat-highlight"));
}

}
