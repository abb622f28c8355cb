#pragma once

#include "live_client/config.hpp"
#include "live_client/detail/asio.hpp"
#include "live_client/errors.hpp"
#include "live_client/ws_client.hpp"
#include "webcast/live_event.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::live {

using webcast::LiveEvent;

// The bounded event channel between the connection and the live session.
using LiveEventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LiveEvent)>;
inline constexpr std::size_t LIVE_EVENT_CHANNEL_CAPACITY = 256;

struct WsLoopEnd {
    // Whether the server delivered at least one push frame on this connection.
    bool received_push_frame = false;
};

// The frames the loop sends; a room id that is not an unsigned 64-bit decimal fails with
// InvalidResponse "room_id parse u64: ...".
LiveResult<std::string> build_heartbeat_frame(std::string_view room_id);
LiveResult<std::string> build_enter_room_frame(std::string_view room_id);
std::string build_ack_frame(std::uint64_t log_id, std::string_view internal_ext);

// Inflates a gzip payload (at most 32 MiB); anything else is answered unchanged.
LiveResult<std::string> gunzip_payload(std::string_view payload);

// What one binary message of the server amounts to: the acknowledgement to send first (if
// any) and the events of its messages in order. Errors are frame errors.
struct PushFrameResult {
    std::optional<std::string> ack;
    std::vector<LiveEvent> events;
    bool is_push_frame = false;
};
PushFrameResult handle_push_frame(std::string_view bytes, LiveServiceSettings const& service);

// The conversation on an open push channel: heartbeat and enter-room frames first, then
// heartbeats every interval, acknowledgements, pongs, and the room's events into `sender`,
// until the server goes quiet for `stale_timeout`, closes, or breaks the connection.
asio::awaitable<LiveResult<WsLoopEnd>> run_ws_loop(WsConnection ws, std::string room_id,
    std::chrono::nanoseconds heartbeat_interval, std::chrono::nanoseconds stale_timeout,
    std::shared_ptr<LiveEventChannel> sender, LiveServiceSettings service);

}
