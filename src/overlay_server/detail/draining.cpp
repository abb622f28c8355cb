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

constexpr char const* OUT_OF_MEMORY_LINE = "a refused connection was answered busy: out of memory while refusing it";

// The reply as far as the socket takes it at once (a new socket takes it whole), then the
// end of what this side sends. HTTP/1.1 allows no body in the reply to a HEAD, and a reply
// written before the request has told its method cannot know whether it is one: it goes
// without its body, saying so (Content-Length: 0), which is whole and right whatever
// request then comes. A GET that comes misses only the error text, never the status. Running
// out of memory throws before anything is sent.
void send_and_half_close(int socket_fd, std::optional<std::string_view> method, OverlayResponse const& reply)
{
    auto sent = reply;
    if (!method) {
        sent.body.clear();
        sent.shared_body.reset();
    }
    PartialWrite refusal(method.value_or("GET"), std::move(sent));
    refusal.send_available(socket_fd);
    ::shutdown(socket_fd, SHUT_WR);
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

    void start()
    {
        guarded([this] {
            if (auto known = m_method.known())
                reply_now(known);
            arm_timer();
            read_more();
        });
    }

private:
    // Each step; one that runs out of memory ends the connection with the server's answer for
    // that: the busy reply while its own is still owed.
    template<class Step> void guarded(Step const& step)
    {
        try {
            step();
        } catch (std::bad_alloc const&) {
            auto begun = m_reply ? ReplyBegun::No : ReplyBegun::Yes;
            m_reply.reset();
            m_drains.m_out_of_memory.answer(m_socket, m_method, begun, OUT_OF_MEMORY_LINE);
        }
    }

    void arm_timer()
    {
        m_timer.expires_after(m_drain_time);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error)
                return;
            if (self->m_reply) {
                // The request has not told its method in time: the reply goes without its
                // body, and the drain starts.
                self->guarded([&] {
                    self->reply_now(std::nullopt);
                    self->arm_timer();
                });
                return;
            }
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
    }

    // The reply stays owed until it has gone: should making it run out of memory, the answer
    // for that still knows that none went.
    void reply_now(std::optional<std::string_view> method)
    {
        if (!m_reply)
            return;
        send_and_half_close(m_socket.native_handle(), method, *m_reply);
        m_reply.reset();
    }

    void read_more()
    {
        m_socket.async_read_some(
            asio::buffer(m_sink), [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
                if (error) {
                    self->m_timer.cancel();
                    return;
                }
                self->guarded([&] {
                    if (self->m_reply) {
                        self->m_method.take(std::string_view(self->m_sink.data(), got));
                        if (auto method = self->m_method.known()) {
                            self->reply_now(method);
                            self->arm_timer();
                        }
                    }
                    self->read_more();
                });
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
    boost::system::error_code error;
    if (m_draining.load() < m_limit) {
        std::shared_ptr<Draining> draining;
        try {
            draining = std::make_shared<Draining>(*this, Tcp::socket(socket.get_executor()), drain_time);
        } catch (std::bad_alloc const&) {
            // The socket is still here: closed below.
        }
        if (draining) {
            draining->socket() = std::move(socket);
            // Its reads are under way before the peer can see the end of the reply.
            draining->start();
            draining->socket().shutdown(Tcp::socket::shutdown_send, error);
            return;
        }
    }
    // Beyond the bound: what the peer has sent by now is read before the close, which is then
    // no reset of a reply it has not read yet; only bytes that come later meet one.
    if (!socket.is_open())
        return;
    int socket_fd = socket.release(error);
    if (error) {
        socket.close(error);
        return;
    }
    close_after_reading(socket_fd);
}

void Drains::refuse_unread(asio::any_io_executor const& executor, int socket_fd, std::chrono::milliseconds drain_time,
    ReplyMethod method, std::optional<OverlayResponse> reply)
{
    if (m_draining.load() >= m_limit) {
        refuse_unread_at_once(socket_fd, method, std::move(reply));
        return;
    }
    std::shared_ptr<Draining> draining;
    boost::system::error_code error;
    // Whatever runs out of memory here does so before the socket takes the descriptor.
    try {
        if (!reply)
            reply = overlay_busy_reply();
        draining = std::make_shared<Draining>(*this, Tcp::socket(executor), drain_time, std::move(reply), method);
        draining->socket().assign(Tcp::v4(), socket_fd, error);
    } catch (std::bad_alloc const&) {
        m_out_of_memory.answer(socket_fd, method, ReplyBegun::No, OUT_OF_MEMORY_LINE);
        return;
    }
    if (error) {
        ::close(socket_fd);
        return;
    }
    draining->start();
}

void Drains::refuse_unread_at_once(int socket_fd, ReplyMethod method, std::optional<OverlayResponse> reply)
{
    method = with_waiting_bytes(socket_fd, method);
    try {
        send_and_half_close(socket_fd, method.known(), reply ? *reply : overlay_busy_reply());
    } catch (std::bad_alloc const&) {
        m_out_of_memory.answer(socket_fd, method, ReplyBegun::No, OUT_OF_MEMORY_LINE);
        return;
    }
    close_after_reading(socket_fd);
}

}
