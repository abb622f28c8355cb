#pragma once

#include <stop_token>
#include <string_view>

namespace vanto {

// The program's one request to stop. The quit (the tray's, SIGINT's, SIGTERM's or SIGHUP's)
// makes it before any part of the program is stopped or joined, and every wait on the outside
// world reads it: transfers abort, child processes are killed with their process groups, queued
// work gives up. It is a latch, never cleared: once made, the program is ending. Code that
// must be tested with a stop of its own takes a token whose default is this one.
std::stop_token process_stop_token();
void request_process_stop();
bool process_stop_requested();

// The error text of work cut short because the program is ending.
inline constexpr std::string_view APPLICATION_ENDING_TEXT = "the application is ending";

}
