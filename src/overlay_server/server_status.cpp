/*
 * Records whether the server runs in the status its context refers to, overwriting the previous
 * outcome.
 */
#include "overlay_server/server_status.hpp"

#include "overlay_server/context.hpp"

namespace vanto::overlay {

void set_overlay_server_status(OverlayContext const& context, bool running, std::string last_error)
{
    if (!context.state.overlay_server_status)
        return;
    // Both fields change under one hold of the lock; an empty text erases an earlier failure.
    if (auto status = context.state.overlay_server_status->lock()) {
        (*status)->running = running;
        (*status)->last_error = std::move(last_error);
    }
}

}
