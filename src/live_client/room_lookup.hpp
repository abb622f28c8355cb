#pragma once

#include "live_client/config.hpp"
#include "live_client/detail/asio.hpp"
#include "live_client/errors.hpp"
#include "live_client/push_loop.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::live {

// The session's side of a started client: the receiving end of the event channel and the
// connection task. Dropping it cancels the task (its socket closes at the task's next wait)
// and closes the channel. Disconnected is always the last event the task sends.
class LiveClientHandle {
public:
    struct Task;

    LiveClientHandle(std::shared_ptr<LiveEventChannel> channel, std::shared_ptr<Task> task);
    LiveClientHandle(LiveClientHandle&&) noexcept = default;
    // Both stop the task. A throw while stopping (a failed allocation) ends the process rather
    // than leave the task running unstopped.
    LiveClientHandle& operator=(LiveClientHandle&& other) noexcept; // NOLINT(bugprone-exception-escape)
    ~LiveClientHandle(); // NOLINT(bugprone-exception-escape)

    // The next event, waiting while there is none; nothing once the channel is closed.
    asio::awaitable<std::optional<LiveEvent>> receive();
    // An event that is already waiting, without waiting.
    std::optional<LiveEvent> try_receive();

    LiveEventChannel& events() { return *m_channel; }

    // Cancels the connection task and closes the channel, as dropping the handle does.
    void stop();

private:
    std::shared_ptr<LiveEventChannel> m_channel;
    std::shared_ptr<Task> m_task;
};

// The lookup address: origin "/api-live/user/room?aid=1988&..." with the ten pairs in order;
// the user name is percent-encoded.
std::string build_room_lookup_url(LiveClientConfig const& config);

// Judges the lookup's reply body: the room id of a live room, or why not.
LiveResult<std::string> parse_room_lookup_body(std::string_view body, std::string_view cleaned_unique_id);

asio::awaitable<LiveResult<std::string>> fetch_room_id(LiveClientConfig config);

// Finds the user's live room, sends Connected with its id into a new channel of 256 events
// and starts the connection task on its own strand of the caller's executor.
asio::awaitable<LiveResult<LiveClientHandle>> start_live_client(LiveClientConfig config);

}
