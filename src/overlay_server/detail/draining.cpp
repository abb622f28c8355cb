#include "overlay_server/detail/draining.hpp"

#include "overlay_server/detail/answering.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace vanto::overlay::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr std::string_view HEAD_LINE = "HEAD ";

std::string_view method_of(std::string_view first_bytes) { return first_bytes.starts_with(HEAD_LINE) ? "HEAD" : "GET"; }

// "HEAD" when the bytes waiting in the socket begin a HEAD request.
std::string_view waiting_method(int socket_fd)
{
    std::array<char, HEAD_LINE.size()> first {};
    auto peeked = ::recv(socket_fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    return method_of(std::string_view(first.data(), peeked > 0 ? static_cast<std::size_t>(peeked) : 0));
}

// The reply as far as the socket takes it at once (a new socket takes it whole), then the
// end of what this side sends.
void send_and_half_close(int socket_fd, std::string_view method, OverlayResponse reply)
{
    PartialWrite refusal(method, std::move(reply));
    refusal.send_available(socket_fd);
    ::shutdown(socket_fd, SHUT_WR);
}

}

// A refused connection: its reply, when it still owes one, is written once the request's
// first bytes say whether it asks for the head alone (or at once when none come in time);
// then what the peer sends is read and dropped until it closes or the drain time ends.
class Draining : public std::enable_shared_from_this<Draining> {
public:
    Draining(Drains& drains, Tcp::socket socket, std::chrono::milliseconds drain_time,
        std::optional<OverlayResponse> reply = std::nullopt)
        : m_drains(drains)
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_drain_time(drain_time)
        , m_reply(std::move(reply))
    {
        m_drains.m_draining.fetch_add(1);
    }

    Draining(Draining const&) = delete;
    Draining& operator=(Draining const&) = delete;

    ~Draining() { m_drains.m_draining.fetch_sub(1); }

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
                // Nothing came in time: the reply goes out as to a GET, and the drain starts.
                self->reply_now("GET");
                self->arm_timer();
                return;
            }
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
    }

    void reply_now(std::string_view method)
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
                    self->reply_now(method_of(std::string_view(self->m_sink.data(), got)));
                    self->arm_timer();
                }
                self->read_more();
            });
    }

    Drains& m_drains;
    Tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::chrono::milliseconds m_drain_time;
    std::optional<OverlayResponse> m_reply;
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
    OverlayResponse reply, std::optional<std::string_view> method)
{
    if (m_draining.load() >= m_limit) {
        send_and_half_close(socket_fd, method ? *method : waiting_method(socket_fd), std::move(reply));
        ::close(socket_fd);
        return;
    }
    Tcp::socket socket(executor);
    boost::system::error_code error;
    socket.assign(Tcp::v4(), socket_fd, error);
    if (error) {
        ::close(socket_fd);
        return;
    }
    std::optional<OverlayResponse> owed;
    if (method)
        send_and_half_close(socket_fd, *method, std::move(reply));
    else
        owed = std::move(reply);
    std::make_shared<Draining>(*this, std::move(socket), drain_time, std::move(owed))->start();
}

void Drains::refuse_unread_at_once(int socket_fd)
{
    send_and_half_close(socket_fd, waiting_method(socket_fd), overlay_busy_reply());
    // What the peer had sent is read first, so that the close sends a FIN and the peer reads
    // the reply rather than a reset.
    char sink[4096];
    while (::recv(socket_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
    ::close(socket_fd);
}

}
