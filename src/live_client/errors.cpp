/*
 * Turns a LiveClientError into its display text: a prefix and the detail, or a fixed sentence for
 * the kinds that carry none.
 */
#include "live_client/errors.hpp"

namespace vanto::live {

std::string LiveClientError::text() const
{
    std::string text;
    live_client_error_display(*this, text);
    return text;
}

void live_client_error_display(LiveClientError const& error, std::string& sink)
{
    using Kind = LiveClientError::Kind;
    // io("not connected") becomes "io: not connected". The lambda returns void, which lets each
    // case below return its call directly.
    auto with_prefix = [&](std::string_view prefix) {
        sink += prefix;
        sink += error.detail();
    };
    // There is no default label, so a compiler can warn when a new Kind has no case. A kind
    // without one would append nothing to the sink.
    switch (error.kind()) {
    case Kind::Http:
        return with_prefix("http: ");
    case Kind::WebSocket:
        return with_prefix("websocket: ");
    case Kind::ProtobufDecode:
        return with_prefix("protobuf decode: ");
    case Kind::Json:
        return with_prefix("json: ");
    case Kind::Io:
        return with_prefix("io: ");
    case Kind::UserNotFound:
        return with_prefix("user not found: ");
    case Kind::HostNotOnline:
        return with_prefix("host not online: ");
    case Kind::RoomIdMissing:
        sink += "room id missing from response";
        return;
    case Kind::DeviceBlocked:
        sink += "device blocked \u2014 ttwid was flagged, fetch a fresh one";
        return;
    case Kind::InvalidResponse:
        return with_prefix("invalid response: ");
    case Kind::ConnectionClosed:
        sink += "connection closed";
        return;
    case Kind::InvalidUrl:
        return with_prefix("invalid url: ");
    case Kind::Decode:
        return with_prefix("decode: ");
    case Kind::TimedOut:
        return with_prefix("timed out: ");
    }
}

}
