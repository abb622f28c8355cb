#pragma once

// The push channel's envelopes: every binary WebSocket message is a WebcastPushFrame; a frame
// whose payload_type is "msg" carries a WebcastResponse (gzip-compressed when the payload
// starts with 1F 8B), whose messages are handed one by one to map_webcast_message.
//
//   auto frame = decode_push_frame(message_bytes);            // WebcastDecodeError on failure
//   if (frame->payload_type == "msg") {
//       auto response = decode_response_payload(frame->payload); // gunzip + decode, AppError text
//       if (response->needs_ack && !response->internal_ext.empty())
//           send(build_ack_frame(frame->log_id, response->internal_ext));
//       for (auto const& message : response->messages)
//           for (auto& event : map_webcast_message(message.type, message.payload))
//               ...
//   }

#include "common/app_error.hpp"
#include "webcast/decode_error.hpp"
#include "webcast/records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vanto::webcast {

// Decodes one binary WebSocket message of the push channel. Unknown fields are skipped.
std::expected<WebcastPushFrame, WebcastDecodeError> decode_push_frame(std::string_view bytes);
std::expected<WebcastPushFrame, WebcastDecodeError> decode_push_frame(std::span<std::uint8_t const> bytes);

// Decodes the (already decompressed) payload of a "msg" frame.
std::expected<WebcastResponse, WebcastDecodeError> decode_webcast_response(std::string_view bytes);

// The largest payload that gunzipping may produce; more fails with a "gzip: " error.
inline constexpr std::size_t MAX_GUNZIPPED_PAYLOAD = std::size_t { 32 } << 20;

// True when the payload is longer than one byte and starts with the gzip magic 1F 8B.
bool is_gzip_payload(std::string_view payload);

// Inflates a gzip stream (one or more members) to at most MAX_GUNZIPPED_PAYLOAD bytes.
// Failures are AppError messages starting with "gzip: ".
Result<std::string> gunzip_payload(std::string_view payload);

// The payload of a "msg" frame to its response: gunzipped first when is_gzip_payload holds.
// The error text is the gzip error or the decode error's text.
Result<WebcastResponse> decode_response_payload(std::string_view payload);

}
