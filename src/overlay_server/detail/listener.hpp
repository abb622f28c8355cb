#pragma once

#include "common/file_descriptor.hpp"
#include "overlay_server/server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

// Accepting connections: each event loop runs on one thread of its own with a listening
// socket of its own on the shared port. The system spreads new connections over the loops,
// and a connection stays on the loop that accepted it, so its handlers never run at once and
// its reads and writes need no strand. A single acceptor passing connections on cost a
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

// How many connections may be open and how many refused ones may drain, from the number of
// descriptors the process may hold: what is left after a reserve for the database, files,
// children, pipes and the loops themselves.
struct DescriptorShares {
    std::size_t connections = 0;
    int draining = 0;
};
DescriptorShares descriptor_shares(std::uint64_t descriptor_limit, std::size_t max_connections);

// Starts taking the connections that wait on the loop's listener; on the loop's thread.
void start_accepting(OverlayServer::Shared& shared, Loop& loop);

void set_overlay_server_status(OverlayContext const& context, bool running, std::string last_error);

}
