#pragma once

#include "live_session/live_session_app.hpp"
#include "overlay_server/services.hpp"

namespace vanto::wiring {

// The live session's bodies for the overlay server's routes /api/tiktok/status, /connect,
// /disconnect, /joins, /messages, /events, /test, /clear, /highlight and /api/gifts/catalog.
overlay::LiveSessionServices live_session_services(live_session::LiveSessionHandle const& app);

}
