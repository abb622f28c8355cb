/*
 * Ends a connection for which memory ran out, using a busy reply built in the constructor. The
 * request's method is peeked at first, then the reply is sent, the input drained and the
 * descriptor closed, and only then is the line logged.
 */
#include "overlay_server/detail/out_of_memory.hpp"

#include "overlay_server/detail/answering.hpp"

#include <array>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace vanto::overlay::detail {

namespace {

// The bytes that tell whether a request is a HEAD.
constexpr std::size_t METHOD_BYTES = 5;

}

ReplyMethod with_waiting_bytes(int socket_fd, ReplyMethod method) noexcept
{
    std::array<char, METHOD_BYTES> first {};
    // Peeking leaves the bytes queued for close_after_reading() to drain, and the call does not
    // block when none have come.
    auto peeked = ::recv(socket_fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    // A failed read returns -1 and counts as no bytes, so the method stays as it was told.
    method.take(std::string_view(first.data(), peeked > 0 ? static_cast<std::size_t>(peeked) : 0));
    return method;
}

void close_after_reading(int socket_fd) noexcept
{
    ::shutdown(socket_fd, SHUT_WR);
    char sink[4096];
    // Stops at the first read that brings nothing: queue empty, peer finished or an error.
    while (::recv(socket_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
    ::close(socket_fd);
}

OutOfMemoryAnswer::OutOfMemoryAnswer(OverlayContext const& context)
    : m_context(context)
    , m_busy(overlay_busy_reply())
{
}

void OutOfMemoryAnswer::answer(int socket_fd, ReplyMethod method, ReplyBegun begun, char const* line) const noexcept
{
    if (begun == ReplyBegun::No)
        m_busy.send_at_once(socket_fd, with_waiting_bytes(socket_fd, method).known());
    close_after_reading(socket_fd);
    m_context.try_log(line);
}

void OutOfMemoryAnswer::answer(
    boost::asio::ip::tcp::socket& socket, ReplyMethod method, ReplyBegun begun, char const* line) const noexcept
{
    boost::system::error_code error;
    if (socket.is_open()) {
        // After the release the socket no longer owns the descriptor, so the other overload can
        // close it without a second close following.
        int socket_fd = socket.release(error);
        if (!error) {
            answer(socket_fd, method, begun, line);
            return;
        }
        // The descriptor is still the socket's here, so it is closed through the socket and no
        // reply is sent.
        socket.close(error);
    }
    m_context.try_log(line);
}

}
