#pragma once

#include "common/app_error.hpp"
#include "overlay_server/context.hpp"
#include "platform/process_limits.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vanto::overlay {

struct OverlayServerOptions {
    std::string bind_address = "127.0.0.1";
    // 0 picks a free port (tests); port() then tells which.
    std::uint16_t port = DEFAULT_OVERLAY_PORT;
    // Open connections: each costs a socket and a small buffer while it waits, no thread.
    // Fewer when the process may not hold that many descriptors beside its own.
    std::size_t max_connections = 1024;
    // Requests being handled at once; the next one is answered "overlay-server-busy".
    std::size_t handler_slots = 48;
    // Of those, test events at once: each waits up to 5 s for its commit while another
    // process holds the database file, so that many of them never take the slots every other
    // route needs. As many more wait their turn without a slot (a burst of test buttons or a
    // script's run of them); one beyond that is answered "busy" at once.
    std::size_t test_event_slots = 8;
    std::size_t test_event_queue = 8;
    // Handlers that wait on the network (the sound proxy, the cloud, the live connection)
    // run on a small pool per kind, with this many threads and this many more waiting; a
    // request beyond that is answered "busy" at once.
    std::size_t outside_threads = 4;
    std::size_t outside_queue = 4;
    // The request head must be in within this long after the connection opened.
    std::chrono::milliseconds head_timeout { 3000 };
    // A body is given up on after this long without a byte; there is no deadline for the
    // whole body while it keeps coming.
    std::chrono::milliseconds body_idle_timeout { 3000 };
    // A reply is given up on after this long without the peer taking a byte; there is no
    // deadline for the whole reply while it keeps flowing.
    std::chrono::milliseconds write_idle_timeout { 10000 };
    // Request bodies held in memory at once, across every connection. A body that does not
    // fit is not read (nor told to come, for Expect: 100-continue) until it fits; when it has
    // not within `body_idle_timeout`, the request is answered "overlay-server-busy".
    std::uint64_t body_budget_bytes = 64ULL * 1024 * 1024;
    // A connection that has sent nothing counts as idle, and may be evicted for a newcomer,
    // only once it is this old: a younger one's request may be in its socket, not yet read.
    std::chrono::milliseconds idle_after { 20 };
    // How long a connection refused as busy is drained after its reply and half-close.
    std::chrono::milliseconds busy_drain { 100 };
    // The same after a refused request (400, 403, 413, 431), whose client may still be sending.
    std::chrono::milliseconds refusal_drain { 1000 };
};

// What stopped the server's start, so that the user is told what to change: a limit of the
// process (too few descriptors, a thread the system would not make), and then the port is not
// the matter; else whether the port was (taken, or not one this program may listen on).
struct OverlayStartFailure {
    std::optional<ProcessLimit> limit;
    bool at_port = false;
};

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

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}
