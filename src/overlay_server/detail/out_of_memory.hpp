#pragma once

#include "overlay_server/context.hpp"
#include "overlay_server/request_reader.hpp"
#include "overlay_server/response.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace vanto::overlay::detail {

// Whether the reply of a connection that ran out of memory had begun to go out.
enum class ReplyBegun : std::uint8_t { No, Yes };

// What the bytes waiting in the socket add to what was read of the request already.
ReplyMethod with_waiting_bytes(int socket_fd, ReplyMethod method) noexcept;

// What the peer had sent is read first, so that the close sends a FIN and the peer reads the
// reply rather than a reset.
void close_after_reading(int socket_fd) noexcept;

// The one answer to running out of memory on a connection, wherever it ran out: while it was
// taken from the listener, its request read, handled or queued, its reply kept or written, or
// it was drained after a refusal. A request whose reply had not begun hears that the server is
// busy, by a reply made when the server started, as far as the socket takes it at once (without
// its body while the request has not yet told whether it is a HEAD); one whose reply had begun
// is cut. Either way that connection alone ends, once what its peer had sent is read, and the
// loop goes on with the others. It allocates nothing and throws nothing, so that a failure's
// handler can always give it, however little memory is left; its log line is lost when it
// finds none.
class OutOfMemoryAnswer {
public:
    explicit OutOfMemoryAnswer(OverlayContext const& context);
    OutOfMemoryAnswer(OutOfMemoryAnswer const&) = delete;
    OutOfMemoryAnswer& operator=(OutOfMemoryAnswer const&) = delete;

    // Takes the descriptor, which is closed.
    void answer(int socket_fd, ReplyMethod method, ReplyBegun begun, char const* line) const noexcept;
    // The same for a socket of a loop, which is closed, however its descriptor is let go of.
    void answer(
        boost::asio::ip::tcp::socket& socket, ReplyMethod method, ReplyBegun begun, char const* line) const noexcept;

private:
    OverlayContext const& m_context;
    PreparedReply m_busy;
};

}
