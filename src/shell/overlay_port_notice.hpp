#pragma once

#include "platform/process_limits.hpp"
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

// The line for a server that could not start for a limit of the process: the limit's reason,
// and for descriptors the server's own count of what it needs when it gave one.
std::string overlay_limit_line(ProcessLimit limit, std::string_view server_reason);

// The line for a server that could not start for any other reason than the port or a limit:
// what it said, and no advice about the port.
std::string overlay_start_failed_line(std::string_view server_reason);

// The streamer's notice of a limit too small for the overlay server, around its line.
std::string overlay_limit_notice(ProcessLimit limit, std::string_view line);

// The streamer's notice of a server that could not start for another reason, around its line.
std::string overlay_start_failed_notice(std::string_view line);

// The desktop program ends before any page runs: the windows go unloaded, the streamer reads
// `notice` in a window of its own, and the program ends with status 1 once it is closed. A
// program without windows shows nothing (its standard error says why).
void end_before_pages_run(ShellApp& app, std::string const& notice);

// The desktop program without its overlay server: no overlay, no Dock and none of the
// pages' requests would reach this program, and whatever holds the port would answer them
// instead. So the pages go before they ever run (none of them sends that program a request
// or reports a save it answered), the streamer reads the notice in a window of its own, and
// the program ends with status 1 once it is closed, as the headless program does.
void end_without_overlay_server(ShellApp& app, std::string const& notice);

}
