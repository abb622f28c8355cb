#pragma once

#include "common/file_descriptor.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The server's event loops: each runs on one thread of its own with a listening socket of
// its own on the shared port. The system spreads new connections over the loops, and a
// connection stays on the loop that accepted it, so its handlers never run at once and its
// reads and writes need no strand. A single acceptor passing connections on cost a
// cross-thread wake per request, the largest share of a small reply's time.
namespace vanto::overlay::detail {

struct Loop {
    boost::asio::io_context io { 1 };
    // Makes the loop's reactor now, with its own descriptors, rather than at its first
    // connection, which may come when the process has run out of descriptors.
    boost::asio::steady_timer reactor_made { io };
    boost::asio::ip::tcp::acceptor acceptor { io };
    boost::asio::steady_timer accept_pause { io };
    std::chrono::milliseconds backoff { 10 };
    // A descriptor held back for the moment the process has no other: it is closed to accept
    // a newcomer, who is then answered at once instead of waiting in the listen queue.
    FileDescriptor spare;
    // Set once its listener has failed for good; read by the other loops.
    std::atomic<bool> failed { false };
};

std::vector<std::unique_ptr<Loop>> make_loops();

// Takes the loop's spare descriptor again when it was spent (and can be had).
void hold_spare(Loop& loop);

// The body of a loop's thread. A handler that runs out of memory costs the connection it
// served, not the process: it is logged and the loop goes on.
void run_loop(Loop& loop, std::function<void(std::string const&)> const& log);

}
