#pragma once

#include "overlay_server/detail/answering.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

namespace vanto::overlay::detail {

// Refused connections after their error reply: half-closed, then read and dropped until the
// peer closes or the drain time ends, so that the peer sees the reply rather than a reset of
// a request it is still sending. A draining connection holds no connection place, so how
// many may drain at once is bounded on its own; beyond that they are closed at once.
class Drains {
public:
    Drains() = default;
    Drains(Drains const&) = delete;
    Drains& operator=(Drains const&) = delete;

    // Before the first connection.
    void set_limit(int limit) { m_limit = limit; }
    int limit() const { return m_limit; }
    int draining() const { return m_draining.load(); }

    // A socket whose reply is written.
    void drain_and_close(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds drain_time);
    // A socket whose request was not read (whole): `reply` is written, then it drains. With
    // `method` it is written at once; else once the request's first bytes say whether it
    // asks for the head alone, which gets no body (or at once when none come within the
    // drain time). A socket takes a small reply whole.
    void refuse_unread(boost::asio::any_io_executor const& executor, int socket_fd,
        std::chrono::milliseconds drain_time, OverlayResponse reply = overlay_busy_reply(),
        std::optional<std::string_view> method = std::nullopt);
    // The busy reply without draining, when descriptors are short: the descriptor goes back
    // at once.
    static void refuse_unread_at_once(int socket_fd);

private:
    friend class Draining;

    int m_limit = 256;
    std::atomic<int> m_draining { 0 };
};

}
