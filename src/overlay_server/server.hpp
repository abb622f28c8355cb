#pragma once

#include "common/app_error.hpp"
#include "overlay_server/context.hpp"
#include "overlay_server/server_options.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vanto::overlay {

namespace detail {
struct ServerShared;
}

// The local HTTP server: a few event loops accept, read and write every connection without
// a thread per connection, and hand the handlers that may block to bounded pools. What is
// bounded is work: `handler_slots` requests are handled at once, those that wait on the
// network in a small pool of their own kind. When `max_connections` are open, a newcomer
// takes the place of a connection that has sent nothing of its request for a moment since it
// was accepted, else of the one that has made least progress; a connection whose request
// keeps arriving or is being answered is never cut, and when all are such the newcomer gets
// the busy reply. A whole request always gets a reply: its answer or the busy 503.
// When the context carries no shared-state members the server keeps its own.
class OverlayServer {
public:
    explicit OverlayServer(OverlayContext context, OverlayServerOptions options = {});
    // Stops the server. A stop that throws ends the process: its threads would otherwise go on
    // over the state of a server that is gone.
    ~OverlayServer(); // NOLINT(bugprone-exception-escape)
    OverlayServer(OverlayServer const&) = delete;
    OverlayServer& operator=(OverlayServer const&) = delete;

    // Logs "starting overlay server", binds and listens, sizes the connection bound, records
    // the status and starts the I/O threads. A failure is logged, recorded and answered,
    // never thrown; when descriptors are too few for the server, the text is one line that
    // names the descriptor limit. start_failure() tells what stopped it.
    Result<void> start();
    OverlayStartFailure start_failure() const;
    // Drops the handlers still queued, asks those running to stop (through their pool's stop
    // token) and waits for them while the loops write their replies; every request still
    // waiting is then answered 503 "the application is ending", newcomers meanwhile too.
    // Then it closes the listeners and every connection and joins every thread.
    void stop();

    std::uint16_t port() const;
    OverlayContext const& context() const;
    // How many connections may be open at once, as start() set it from the options and the
    // process's descriptor limit.
    std::size_t connection_bound() const;

private:
    // What the listeners, the connections and this owner share; the connections hold it by
    // reference and never reach back into the server.
    std::shared_ptr<detail::ServerShared> m_shared;
};

}
