#include "live_session/tiktok_state.hpp"

namespace vanto::live_session {

TikTokState set_tiktok_disconnected() { return set_tiktok_disconnected(*system_clock()); }

TikTokState set_tiktok_disconnected(Clock const& clock)
{
    TikTokState state;
    state.updatedAt = clock.unix_ms();
    return state;
}

Json tiktok_status_json(TikTokState const& state)
{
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
    state.isConnected = phase == ConnectionPhase::Connected;
    state.isConnecting = phase == ConnectionPhase::Connecting;
}

void push_bounded(std::deque<Json>& list, Json entry, std::size_t bound)
{
    list.push_back(std::move(entry));
    while (list.size() > bound)
        list.pop_front();
}

}
