#pragma once

#include "overlay_server/detail/answering.hpp"
#include "overlay_server/detail/out_of_memory.hpp"
#include "overlay_server/request_reader.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

namespace vanto::overlay::detail {

// Connections after their reply, refused ones and answered ones alike: half-closed, then read
// and dropped until the peer closes or the drain time ends, so that the peer sees the reply
// rather than a reset of a request it is still sending or sent behind the one answered. A
// draining connection holds no connection place, so how many may drain at once is bounded on
// its own; beyond that they are closed at once, once what has arrived by then is read.
class Drains {
public:
    explicit Drains(OutOfMemoryAnswer const& out_of_memory)
        : m_out_of_memory(out_of_memory)
    {
    }
    Drains(Drains const&) = delete;
    Drains& operator=(Drains const&) = delete;

    // Before the first connection.
    void set_limit(int limit) { m_limit = limit; }
    int limit() const { return m_limit; }
    int draining() const { return m_draining.load(); }

    // A socket whose reply is written. Takes the socket whatever happens.
    void drain_and_close(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds drain_time);
    // A socket whose request was not read (whole): `reply`, the busy reply when none is given,
    // is written, then it drains. `method` holds what was read of the request already, if
    // anything. The reply is written once the request's first bytes have told whether it is a
    // HEAD, whose reply carries no body; when they have not within the drain time, or at once
    // when no more sockets may drain, it goes without its body. A socket takes a small reply
    // whole. Takes the descriptor whatever happens: running out of memory gives it the answer
    // for that.
    void refuse_unread(boost::asio::any_io_executor const& executor, int socket_fd,
        std::chrono::milliseconds drain_time, ReplyMethod method = {},
        std::optional<OverlayResponse> reply = std::nullopt);
    // The same without draining, when descriptors are short: the reply goes by what the
    // request's first bytes have told by now, and the descriptor goes back at once.
    void refuse_unread_at_once(
        int socket_fd, ReplyMethod method = {}, std::optional<OverlayResponse> reply = std::nullopt);

private:
    friend class Draining;

    OutOfMemoryAnswer const& m_out_of_memory;
    int m_limit = 256;
    std::atomic<int> m_draining { 0 };
};

}
