#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::fakes {

// Builders of what the fake push server plays: the envelope through our own push-frame
// encoder, the response and room messages with a small protobuf field writer.
std::string push_frame(std::string_view payload_type, std::string payload, std::uint64_t log_id = 0);

struct ScriptedResponse {
    std::vector<std::pair<std::string, std::string>> messages; // method name, payload
    bool needs_ack = false;
    std::string internal_ext;
};
std::string response_bytes(ScriptedResponse const& response);

// A "msg" frame carrying the response, gzip-compressed when asked.
std::string msg_frame(ScriptedResponse const& response, bool gzip, std::uint64_t log_id = 0);

std::string gzip(std::string_view bytes);

// A small protobuf field writer for room messages the builders here do not cover.
void varint_field(std::string& out, int field, std::uint64_t value);
void bytes_field(std::string& out, int field, std::string_view bytes);
// A user record with an id and the nickname (display id and nickname fields).
std::string user(std::string_view nickname);

// Room messages with a sender nickname.
std::string chat_payload(std::string_view nickname, std::string_view comment);
std::string like_payload(std::string_view nickname, std::int32_t like_count);

// The payload_type of an encoded push frame, or "<undecodable>".
std::string payload_type_of(std::string_view frame);

}
