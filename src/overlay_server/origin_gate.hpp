#pragma once

#include "overlay_server/request.hpp"

#include <cstdint>
#include <optional>

namespace vanto::overlay {

// The app's own pages are served from this origin by the desktop shell.
inline constexpr std::string_view APP_PAGE_ORIGIN = "vanto://localhost";

inline constexpr RequestRefusal ORIGIN_NOT_ALLOWED { 403, "origin-not-allowed" };
inline constexpr RequestRefusal CROSS_SITE_REQUEST { 403, "cross-site-request" };

// The refusal a request gets before it reaches the route table, or nothing when it may go on.
// ORIGIN_NOT_ALLOWED: the Host does not name the server itself (127.0.0.1, localhost or
// vanto.localhost with the server's port), which defeats DNS rebinding; or an Origin is
// present and is neither one of those origins nor the app's own pages. Sandboxed
// overlay-package frames send the Origin "null" and may only read the public live data and
// their package's files.
// CROSS_SITE_REQUEST: the browser says the request is made for a page of another site
// (Sec-Fetch-Site "cross-site" or "same-site"), it carries none of our own Origins, and it
// would change state or make the program reach the network: any method but GET, HEAD and
// OPTIONS, or a read of the sound proxy or the update check. An <img> or <audio> sends no
// Origin, so any web page could otherwise have the program fetch whatever address it names.
// Nor may it read a stored document or what is found in one (stored_document_read), unless it
// opens the address as a page of its own (a top-level navigation): repeated, such reads crowd out
// the overlays' own. A prefetch or prerender of a stored document (Sec-Purpose or Purpose) gets
// the same refusal from any site but the program's own Origins: a browser may send another
// site's as if the address had been typed in.
// The shell's pages send their Origin and overlays in broadcasting software ask from their
// own origin; a request without Sec-Fetch-Site (curl) is judged by Host and Origin alone.
std::optional<RequestRefusal> gate_refusal(OverlayRequest const& request, std::uint16_t port);

// A request made for a page of another site: the browser says so in Sec-Fetch-Site
// ("cross-site" or "same-site"), and it carries none of our own Origins.
bool asked_by_another_site(OverlayRequest const& request, std::uint16_t port);

// A target in absolute form ("http://127.0.0.1:18991/overlay/chat") names its host itself.
// One that names this server is rewritten to the path and query it carries; one that names
// any other host is refused (false), so that no spelling of the target reaches the routes
// with a host the gate never saw. Targets in origin form pass unchanged.
bool accept_absolute_target(OverlayRequest& request, std::uint16_t port);

}
