#pragma once

#include "overlay_server/request.hpp"

#include <cstdint>

namespace vanto::overlay {

// The app's own pages are served from this origin by the desktop shell.
inline constexpr std::string_view APP_PAGE_ORIGIN = "vanto://localhost";

// Whether a request may reach the route table. The Host must name the server itself
// (127.0.0.1, localhost or vanto.localhost with the server's port), which defeats DNS
// rebinding; an Origin, when present, must be one of those origins or the app's own
// pages. Sandboxed overlay-package frames send the Origin "null" and may only read the
// public live data and their package's files.
bool request_allowed(OverlayRequest const& request, std::uint16_t port);

// A target in absolute form ("http://127.0.0.1:18991/overlay/chat") names its host itself.
// One that names this server is rewritten to the path and query it carries; one that names
// any other host is refused (false), so that no spelling of the target reaches the routes
// with a host the gate never saw. Targets in origin form pass unchanged.
bool accept_absolute_target(OverlayRequest& request, std::uint16_t port);

}
