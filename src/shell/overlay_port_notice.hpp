#pragma once

#include "shell/app.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vanto {

// The line the terminal gets when the overlay server cannot listen: the port, what the
// system said, and the two ways out (free the port, or VANTO_OVERLAY_PORT).
std::string overlay_port_unavailable_line(std::uint16_t port, std::string_view reason);

// The streamer's notice of the same, in the program's own words.
std::string overlay_port_unavailable_notice(std::uint16_t port, std::string_view reason);

// The line for a server that could not start for want of descriptors: the process limit's
// reason, and the server's own count of what it needs when it gave one.
std::string descriptor_shortage_line(std::string_view limit_reason, std::string_view server_reason);

// The streamer's notice of a descriptor limit too small for the overlay server.
std::string overlay_descriptors_notice(std::string_view line);

// The desktop program without its overlay server: no overlay, no Dock and none of the
// pages' requests would reach this program, and whatever holds the port would answer them
// instead. So the pages go before they ever run (none of them sends that program a request
// or reports a save it answered), the streamer reads the notice in a window of its own, and
// the program ends with status 1 once it is closed, as the headless program does.
void end_without_overlay_server(ShellApp& app, std::string const& notice);

}
