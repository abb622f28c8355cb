#pragma once

#include "common/app_error.hpp"
#include "overlay_server/context.hpp"
#include "overlay_server/request.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vanto::overlay {

struct OverlayServerOptions {
    std::string bind_address = "127.0.0.1";
    // 0 picks a free port (tests); port() then tells which.
    std::uint16_t port = DEFAULT_OVERLAY_PORT;
    std::size_t max_connections = 48;
    ReadLimits read_limits {};
    // The request head must be in within this long after accept; a small body then has its
    // own short deadline from the end of the head, and a larger one until the whole
    // request's deadline.
    std::chrono::milliseconds head_timeout { 3000 };
    std::size_t small_body_bytes = 64 * 1024;
    std::chrono::milliseconds small_body_timeout { 3000 };
    std::chrono::milliseconds write_timeout { 10000 };
    // How long a refused connection is drained after the busy reply and the half-close.
    std::chrono::milliseconds busy_drain { 100 };
    // The same after a refused request (400, 403, 413), whose client may still be sending.
    std::chrono::milliseconds refusal_drain { 1000 };
};

// The local HTTP server: a few I/O threads accept and read every connection without
// blocking, a pool of persistent workers answers them, at most max_connections at a time.
// When every slot is taken, a newcomer takes the slot of the connection that has waited
// longest for its own request to arrive; only when every slot is answering a request is
// the newcomer sent the busy reply.
// When the context carries no shared-state members the server keeps its own.
class OverlayServer {
public:
    explicit OverlayServer(OverlayContext context, OverlayServerOptions options = {});
    // Stops the server. A stop that throws ends the process: its threads would otherwise go on
    // over the state of a server that is gone.
    ~OverlayServer(); // NOLINT(bugprone-exception-escape)
    OverlayServer(OverlayServer const&) = delete;
    OverlayServer& operator=(OverlayServer const&) = delete;

    // Logs "starting overlay server", binds and listens, records the status and starts
    // the I/O threads. A bind failure is logged, recorded and answered.
    Result<void> start();
    // Closes the listening socket and waits (bounded) for running connections to finish.
    void stop();

    std::uint16_t port() const;
    OverlayContext const& context() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// Writes the busy reply to a connection that was not read and half-closes it; the server
// then drains it briefly before closing, so that the peer sees the reply, not a reset.
void send_busy_reply(int socket_fd);

}
