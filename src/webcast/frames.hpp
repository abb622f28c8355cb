#pragma once

// The three frames that the client sends on the push channel, and their encoders.
// Encoding writes fields in number order, leaves defaults out and allocates the exact size
// once; it cannot fail.
//
//   auto heartbeat = build_heartbeat_frame(room_id_text);   // Result<FrameBytes>
//   auto enter = build_enter_room_frame(room_id_text);      // Result<FrameBytes>
//   FrameBytes ack = build_ack_frame(frame.log_id, response.internal_ext);

#include "common/app_error.hpp"
#include "webcast/records.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::webcast {

// The bytes of one binary WebSocket message.
using FrameBytes = std::vector<std::uint8_t>;

FrameBytes encode_heartbeat(HeartbeatRequest const& request);
FrameBytes encode_enter_room(EnterRoomRequest const& request);
FrameBytes encode_push_frame(WebcastPushFrame const& frame);

// The room id text read as an unsigned 64-bit decimal number: an optional leading "+", then
// digits only. The error is the parse error's own text ("invalid digit found in string",
// "cannot parse integer from empty string", "number too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_room_id(std::string_view text);

// The enter-room request that the client sends: room id, live_id 12, identity "audience",
// text_9 "0".
EnterRoomRequest make_enter_room_request(std::uint64_t room_id);

// Frames for a room id text; a text that is not a number fails with
// "room_id parse u64: " followed by the parse error.
Result<FrameBytes> build_heartbeat_frame(std::string_view room_id);
Result<FrameBytes> build_enter_room_frame(std::string_view room_id);

// The same frames for an id that is already a number.
FrameBytes build_heartbeat_frame(std::uint64_t room_id);
FrameBytes build_enter_room_frame(std::uint64_t room_id);

// The acknowledgement of a response that asked for one: log_id of the received frame,
// payload_type "ack", the response's internal_ext bytes as payload.
FrameBytes build_ack_frame(std::uint64_t log_id, std::string_view internal_ext);

}
