#include "overlay_server/detail/draining.hpp"

#include "overlay_server/detail/answering.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace vanto::overlay::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// The bytes that tell whether a request is a HEAD.
constexpr std::size_t METHOD_BYTES = 5;

// What the bytes waiting in the socket add to what was read of the request already.
ReplyMethod with_waiting_bytes(int socket_fd, ReplyMethod method)
{
    std::array<char, METHOD_BYTES> first {};
    auto peeked = ::recv(socket_fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    method.take(std::string_view(first.data(), peeked > 0 ? static_cast<std::size_t>(peeked) : 0));
    return method;
}

// The reply as far as the socket takes it at once (a new socket takes it whole), then the
// end of what this side sends. HTTP/1.1 allows no body in the reply to a HEAD, and a reply
// written before the request has told its method cannot know whether it is one: it goes
// without its body, saying so (Content-Length: 0), which is whole and right whatever
// request then comes. A GET that comes misses only the error text, never the status.
void send_and_half_close(int socket_fd, std::optional<std::string_view> method, OverlayResponse reply)
{
    if (!method) {
        reply.body.clear();
        reply.shared_body.reset();
    }
    PartialWrite refusal(method.value_or("GET"), std::move(reply));
    refusal.send_available(socket_fd);
    ::shutdown(socket_fd, SHUT_WR);
}

// What the peer had sent is read first, so that the close sends a FIN and the peer reads the
// reply rather than a reset.
void close_after_reading(int socket_fd) noexcept
{
    ::shutdown(socket_fd, SHUT_WR);
    char sink[4096];
    while (::recv(socket_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
    ::close(socket_fd);
}

}

// A refused connection: its reply, when it still owes one, is written once the request's
// first bytes have told whether it is a HEAD (without its body when they have not in time);
// then what the peer sends is read and dropped until it closes or the drain time ends.
class Draining : public std::enable_shared_from_this<Draining> {
public:
    Draining(Drains& drains, Tcp::socket socket, std::chrono::milliseconds drain_time,
        std::optional<OverlayResponse> reply = std::nullopt, ReplyMethod method = {})
        : m_drains(drains)
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_drain_time(drain_time)
        , m_reply(std::move(reply))
        , m_method(method)
    {
        m_drains.m_draining.fetch_add(1);
    }

    Draining(Draining const&) = delete;
    Draining& operator=(Draining const&) = delete;

    ~Draining() { m_drains.m_draining.fetch_sub(1); }

    Tcp::socket& socket() { return m_socket; }
    void owe(std::optional<OverlayResponse> reply) { m_reply = std::move(reply); }

    void start()
    {
        arm_timer();
        read_more();
    }

private:
    void arm_timer()
    {
        m_timer.expires_after(m_drain_time);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error)
                return;
            if (self->m_reply) {
                // The request has not told its method in time: the reply goes without its
                // body, and the drain starts.
                self->reply_now(std::nullopt);
                self->arm_timer();
                return;
            }
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
    }

    void reply_now(std::optional<std::string_view> method)
    {
        if (auto reply = std::exchange(m_reply, std::nullopt))
            send_and_half_close(m_socket.native_handle(), method, std::move(*reply));
    }

    void read_more()
    {
        m_socket.async_read_some(
            asio::buffer(m_sink), [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
                if (error) {
                    self->m_timer.cancel();
                    return;
                }
                if (self->m_reply) {
                    self->m_method.take(std::string_view(self->m_sink.data(), got));
                    if (auto method = self->m_method.known()) {
                        self->reply_now(method);
                        self->arm_timer();
                    }
                }
                self->read_more();
            });
    }

    Drains& m_drains;
    Tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::chrono::milliseconds m_drain_time;
    std::optional<OverlayResponse> m_reply;
    // What the request has told of its method so far, while the reply waits for it.
    ReplyMethod m_method;
    std::array<char, 4096> m_sink {};
};

void Drains::drain_and_close(Tcp::socket socket, std::chrono::milliseconds drain_time)
{
    boost::system::error_code ignored;
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    if (m_draining.load() >= m_limit) {
        socket.close(ignored);
        return;
    }
    std::make_shared<Draining>(*this, std::move(socket), drain_time)->start();
}

void Drains::refuse_unread(asio::any_io_executor const& executor, int socket_fd, std::chrono::milliseconds drain_time,
    OverlayResponse reply, ReplyMethod method)
{
    if (m_draining.load() >= m_limit) {
        refuse_unread_at_once(socket_fd, std::move(reply), method);
        return;
    }
    // Made before it takes the descriptor, which stays the caller's should this run out of
    // memory; so does a registration with the loop that fails for it.
    auto draining = std::make_shared<Draining>(*this, Tcp::socket(executor), drain_time, std::nullopt, method);
    boost::system::error_code error;
    draining->socket().assign(Tcp::v4(), socket_fd, error);
    if (error) {
        ::close(socket_fd);
        return;
    }
    bool replied = false;
    try {
        if (auto known = method.known()) {
            send_and_half_close(socket_fd, known, std::move(reply));
            replied = true;
        } else {
            draining->owe(std::move(reply));
        }
        draining->start();
    } catch (std::bad_alloc const&) {
        // Answered here, at once: a wait already armed finds nothing owed and no socket.
        draining->owe(std::nullopt);
        if (!draining->socket().is_open())
            return;
        int released = draining->socket().release(error);
        if (error)
            return;
        if (replied)
            close_after_reading(released);
        else
            busy_at_once(released, method);
    }
}

void Drains::refuse_unread_at_once(int socket_fd, OverlayResponse reply, ReplyMethod method)
{
    method = with_waiting_bytes(socket_fd, method);
    try {
        send_and_half_close(socket_fd, method.known(), std::move(reply));
    } catch (std::bad_alloc const&) {
        busy_at_once(socket_fd, method);
        return;
    }
    close_after_reading(socket_fd);
}

void Drains::busy_at_once(int socket_fd, ReplyMethod method) const noexcept
{
    m_busy.send_at_once(socket_fd, with_waiting_bytes(socket_fd, method).known());
    close_after_reading(socket_fd);
}

}
