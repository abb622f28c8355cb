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

// The desktop program without its overlay server: no overlay, no Dock and none of the
// pages' requests would reach this program, and whatever holds the port would answer them
// instead. So the pages go before they ever run (none of them sends that program a request
// or reports a save it answered), the streamer reads the notice in a window of its own, and
// the program ends with status 1 once it is closed, as the headless program does.
void end_without_overlay_server(ShellApp& app, std::uint16_t port, std::string_view reason);

}
