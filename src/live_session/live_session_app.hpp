#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "live_client/config.hpp"
#include "live_client/room_lookup.hpp"
#include "live_session/live_session_state.hpp"
#include "store/live_event_writer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::live_session {

namespace asio = boost::asio;

// Emits an app event to every web view; the live session ignores its error.
using EmitAppEvent = std::function<Result<void>(std::string_view name, Json const& payload)>;
// Song-request detection, offered every app event after it is stored; its error is ignored.
using DetectSongRequest = std::function<Result<void>(Json const& payload)>;
// Writes a line to the program's log: what went wrong in the words of the library, which the
// streamer is told in their own.
using LogLine = std::function<void(std::string_view line)>;
// Finds the room and starts the connection; tests play the live service with their own.
using StartLiveClient
    = std::function<asio::awaitable<live::LiveResult<live::LiveClientHandle>>(live::LiveClientConfig config)>;

inline constexpr std::string_view TIKTOK_MESSAGE_EVENT = "vanto:tiktok-message";
inline constexpr std::string_view TIKTOK_JOIN_EVENT = "vanto:tiktok-join";

// One running session task's control, so that a newer connect or a disconnect ends it at
// once instead of at its next event: stopping closes its event channel, which ends the
// task's receive loop, and the task then drops its client handle (cancelling the
// connection task).
class SessionControl {
public:
    // Keeps a channel attached for as long as it lives, so that the control forgets the
    // channel on every way out of the task, the task's destruction by a stopping runtime
    // included. Declared after the client handle that owns the channel, it goes first.
    class [[nodiscard]] Attachment {
    public:
        explicit Attachment(SessionControl& control)
            : m_control(&control)
        {
        }
        Attachment(Attachment&& other) noexcept
            : m_control(std::exchange(other.m_control, nullptr))
        {
        }
        Attachment(Attachment const&) = delete;
        Attachment& operator=(Attachment const&) = delete;
        Attachment& operator=(Attachment&&) = delete;
        ~Attachment() { end(); }

        // Detaches now; the destructor then does nothing.
        void end()
        {
            if (auto* control = std::exchange(m_control, nullptr))
                control->detach();
        }

    private:
        SessionControl* m_control;
    };

    explicit SessionControl(std::uint64_t generation)
        : m_generation(generation)
    {
    }
    std::uint64_t generation() const { return m_generation; }
    // Remembers the channel of the started client until the answered attachment goes;
    // closes it right away when the session was stopped while the room lookup ran.
    Attachment attach(live::LiveEventChannel* channel);
    void stop();
    bool stopped() const;

private:
    void detach();

    std::uint64_t const m_generation;
    mutable std::mutex m_mutex;
    bool m_stopped = false;
    // Owned by the task's client handle; detached before the handle is dropped.
    live::LiveEventChannel* m_channel = nullptr;
};

// The session tasks that have not ended yet.
class SessionRegistry {
public:
    // Stops every earlier session and registers a new one.
    std::shared_ptr<SessionControl> begin(std::uint64_t generation);
    // Stops every session whose generation is below `current_generation`.
    void stop_older_than(std::uint64_t current_generation);
    void end(SessionControl const& control);
    std::size_t running() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SessionControl>> m_sessions;
};

// The dock's active-session record as this process last stored it. Only the live session
// writes that record, so an event whose session and user name match it needs no write (the
// record would only get a newer updatedAt). A record handed to the event writer counts once
// its batch committed: one dropped (no room, the program ending) is handed over again by the
// next event.
struct DockRecordMemo {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::string>> written;
    // Moves with every record asked for, so that a commit landing after a newer record was
    // asked for does not count the older one as the last written.
    std::uint64_t asked = 0;
};

// The application handle as the live session sees it: its slice of the state, the outward
// calls into the shell and the song requests, the async runtime that runs the session tasks, and
// the live service's settings.
struct LiveSessionApp {
    std::shared_ptr<LiveSessionState const> state;
    EmitAppEvent emit;
    DetectSongRequest detect_song_request;
    LogLine log;
    asio::any_io_executor executor;
    live::LiveServiceSettings service;
    // Defaults to the live-room client's start.
    StartLiveClient start_client;
    SessionRegistry sessions;
    mutable DockRecordMemo dock_record;
    // Stores the events of the message path and of test events; declared after `state`, whose
    // database it writes, so that it finishes first.
    std::unique_ptr<store::LiveEventWriter> event_writer;
    // Called by a clear right before it waits for the database (holding the database lock and
    // no other), so that a test can hold it there; empty in the program.
    std::function<void()> before_clear_waits;
    // What a clear's one deadline is read on, and its pauses slept on, while it waits for the
    // database lock or for another program to let go of the file. Those are waits in real time,
    // so the program's is the system's clock whatever `state` was given; a test moves its own.
    std::shared_ptr<Clock const> wait_clock = system_clock();

    Clock const& clock() const;
    std::int64_t now_ms() const { return clock().unix_ms(); }
};

using LiveSessionHandle = std::shared_ptr<LiveSessionApp>;

struct LiveSessionAppOptions {
    EmitAppEvent emit;
    DetectSongRequest detect_song_request;
    LogLine log;
    live::LiveServiceSettings service = live::live_service_settings_from_environment();
    StartLiveClient start_client;
};

// A handle over the session's state; missing outward calls become calls that do nothing.
LiveSessionHandle make_live_session_app(
    std::shared_ptr<LiveSessionState const> state, asio::any_io_executor executor, LiveSessionAppOptions options = {});

}
