#pragma once

#include "common/overlay_port.hpp"
#include "platform/process_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // How long a read of a stored document that finds no room in the budget waits its turn
    // before it is answered "overlay-server-busy" (and the page reads again).
    std::chrono::milliseconds read_turn_wait { 10000 };
    // A connection that has sent nothing counts as idle, and may be evicted for a newcomer,
    // only once it is this old: a younger one's request may be in its socket, not yet read.
    std::chrono::milliseconds idle_after { 20 };
    // How long a connection refused as busy is drained after its reply and half-close.
    std::chrono::milliseconds busy_drain { 100 };
    // The same after a refused request (400, 403, 413, 431), whose client may still be sending.
    std::chrono::milliseconds refusal_drain { 1000 };
    // How long a connection is drained after any other reply and its half-close, unless its
    // client closes first (as one told "Connection: close" does once it has read the reply):
    // bytes the client sent beyond its request would otherwise turn the close into a reset.
    std::chrono::milliseconds reply_linger { 250 };
};

// What stopped the server's start, so that the user is told what to change: a limit of the
// process (too few descriptors, a thread the system would not make), and then the port is not
// the matter; else whether the port was (taken, or not one this program may listen on).
struct OverlayStartFailure {
    std::optional<ProcessLimit> limit;
    bool at_port = false;
};

}
