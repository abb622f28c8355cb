#pragma once

#include <string>

namespace vanto::overlay {

// Whether the overlay server is listening, and the text of its last failure.
struct OverlayServerStatus {
    bool running = false;
    std::string last_error;
};

struct OverlayContext;

// Stores both under the status lock; dropped when the context has no status or its lock
// failed.
void set_overlay_server_status(OverlayContext const& context, bool running, std::string last_error);

}
