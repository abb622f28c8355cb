#pragma once

// map_webcast_message: one WebcastMessage (method name and payload) to one or two LiveEvent
// values. It never fails: an unknown method name or a payload that does not decode yields
// one events::Unknown. Social, member and control messages may add a derived second event
// (Follow/Share, Join, LiveEnded) carrying an equal copy of the record.

#include "webcast/diagnostics.hpp"
#include "webcast/live_event.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace vanto::webcast {

// The diagnostic target of the mapper's trace and warning events.
inline constexpr std::string_view MAPPER_TARGET = "streamhook::mapper";

std::vector<LiveEvent> map_webcast_message(
    std::string_view method, std::string_view payload, DiagnosticSink* diagnostics = nullptr);

// The 65 method names that the mapper knows, in byte order.
std::span<std::string_view const> known_method_names();

}
