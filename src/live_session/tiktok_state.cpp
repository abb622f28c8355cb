#include "live_session/tiktok_state.hpp"

namespace vanto::live_session {

TikTokState set_tiktok_disconnected() { return set_tiktok_disconnected(*system_clock()); }

TikTokState set_tiktok_disconnected(Clock const& clock)
{
    TikTokState state;
    state.updatedAt = clock.unix_ms();
    return state;
}

}
