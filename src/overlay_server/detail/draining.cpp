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

class Draining : public std::enable_shared_from_this<Draining> {
public:
    Draining(Drains& drains, Tcp::socket socket, std::chrono::milliseconds drain_time)
        : m_drains(drains)
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_drain_time(drain_time)
    {
        m_drains.m_draining.fetch_add(1);
    }

    Draining(Draining const&) = delete;
    Draining& operator=(Draining const&) = delete;

    ~Draining() { m_drains.m_draining.fetch_sub(1); }

    void start()
    {
        m_timer.expires_after(m_drain_time);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error)
                return;
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
        read_more();
    }

private:
    void read_more()
    {
        m_socket.async_read_some(
            asio::buffer(m_sink), [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error) {
                    self->m_timer.cancel();
                    return;
                }
                self->read_more();
            });
    }

    Drains& m_drains;
    Tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::chrono::milliseconds m_drain_time;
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

namespace {

// The busy reply as far as a socket that was not read takes it at once (a new socket takes it
// whole), then the end of what this side sends.
void send_busy_and_half_close(int socket_fd)
{
    PartialWrite busy("GET", overlay_busy_reply());
    busy.send_available(socket_fd);
    ::shutdown(socket_fd, SHUT_WR);
}

}

void Drains::refuse_unread(asio::io_context& io, int socket_fd, std::chrono::milliseconds drain_time)
{
    send_busy_and_half_close(socket_fd);
    if (m_draining.load() >= m_limit) {
        ::close(socket_fd);
        return;
    }
    Tcp::socket socket(io);
    boost::system::error_code error;
    socket.assign(Tcp::v4(), socket_fd, error);
    if (error) {
        ::close(socket_fd);
        return;
    }
    std::make_shared<Draining>(*this, std::move(socket), drain_time)->start();
}

void Drains::refuse_unread_at_once(int socket_fd)
{
    send_busy_and_half_close(socket_fd);
    // What the peer had sent is read first, so that the close sends a FIN and the peer reads
    // the reply rather than a reset.
    char sink[4096];
    while (::recv(socket_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
    ::close(socket_fd);
}

}
