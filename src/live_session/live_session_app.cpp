/*
 * Stops session tasks and assembles the app object they share. Stopping a control closes the event
 * channel attached to it, or closes the channel on attachment if the stop came first. The
 * registry's lock is taken before a control's, and no control calls back into the registry.
 */
#include "live_session/live_session_app.hpp"

#include <algorithm>

namespace vanto::live_session {

SessionControl::Attachment SessionControl::attach(live::LiveEventChannel* channel)
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        channel->close();
    else
        m_channel = channel;
    // Built directly in the caller's place, so its destructor, which takes this mutex through
    // detach(), does not run while the lock is held.
    return Attachment(*this);
}

void SessionControl::detach()
{
    std::lock_guard lock(m_mutex);
    m_channel = nullptr;
}

void SessionControl::stop()
{
    // Held through close(), so detach() has to wait and the task cannot drop the handle that owns
    // the channel meanwhile.
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    // Closing is safe from any thread; the task's pending receive ends with no event.
    if (m_channel)
        m_channel->close();
}

bool SessionControl::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

std::shared_ptr<SessionControl> SessionRegistry::begin(std::uint64_t generation)
{
    auto control = std::make_shared<SessionControl>(generation);
    std::lock_guard lock(m_mutex);
    for (auto const& session : m_sessions)
        session->stop();
    m_sessions.push_back(control);
    return control;
}

void SessionRegistry::stop_older_than(std::uint64_t current_generation)
{
    std::lock_guard lock(m_mutex);
    for (auto const& session : m_sessions) {
        // Strictly below: with current_generation 5, a session of 4 stops and one of 5 runs on.
        if (session->generation() < current_generation)
            session->stop();
    }
}

// Matches by address. The registry may hold the last reference, so `control` is usable afterwards
// only if the caller owns a share of it.
void SessionRegistry::end(SessionControl const& control)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sessions, [&](auto const& session) { return session.get() == &control; });
}

std::size_t SessionRegistry::running() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

Clock const& LiveSessionApp::clock() const { return *state->clock; }

LiveSessionHandle make_live_session_app(
    std::shared_ptr<LiveSessionState const> state, asio::any_io_executor executor, LiveSessionAppOptions options)
{
    auto app = std::make_shared<LiveSessionApp>();
    app->state = std::move(state);
    // Needs app->state set first, since the writer's store refers to what the state refers to.
    app->event_writer = std::make_unique<store::LiveEventWriter>(app->state->store());
    app->executor = std::move(executor);
    app->emit
        = options.emit ? std::move(options.emit) : [](std::string_view, Json const&) -> Result<void> { return {}; };
    // Song-request detection is wired in by the shell; until then nothing is detected.
    app->detect_song_request = options.detect_song_request ? std::move(options.detect_song_request)
                                                           : [](Json const&) -> Result<void> { return {}; };
    app->log = options.log ? std::move(options.log) : [](std::string_view) {};
    app->service = std::move(options.service);
    app->start_client = options.start_client ? std::move(options.start_client) : [](live::LiveClientConfig config) {
        return live::start_live_client(std::move(config));
    };
    return app;
}

}
