#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/detail/session.hpp"

#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>

// The connection's reply, written as its peer takes it.
namespace vanto::overlay::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// Of `sent` bytes handed to the socket, those the peer has acknowledged: the rest are still in
// the send queue, unsent or unacknowledged. None when the queue cannot be read.
std::uint64_t acknowledged_bytes(int socket_fd, std::uint64_t sent)
{
    int queued = 0;
    if (::ioctl(socket_fd, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return sent - std::min(sent, static_cast<std::uint64_t>(queued));
}

}

void Session::write(OverlayResponse reply, AfterReply after)
{
    // A download holds its connection place for as long as its reader takes, an hour for a
    // slow one, and is never evicted: beyond the downloads' share it is answered busy at once,
    // so that polls and state reads always find a place. Its file closes with it.
    if (reply.is_download() && m_method != "HEAD") {
        m_download = m_shared.connections.take_download_place();
        if (!m_download)
            reply = overlay_busy_reply();
    }
    m_after = after;
    // A reply built for this request is held while it is written, as a body is while it is
    // read, so that many large replies going out slowly count; one kept for every request that
    // asks the same, or sent from a file, costs nothing more.
    if (!reply.body.empty())
        m_reply_lease = m_shared.bodies.take_held_reply(reply.body.size());
    m_writer.emplace(m_method, std::move(reply));
    // A reply begun while the server stops is waited for (briefly); one already under way,
    // a download for one, is cut.
    if (m_shared.stopping.load() && !m_awaited) {
        m_awaited = true;
        m_shared.awaited_replies.fetch_add(1);
    }
    m_write_deadline = Clock::now() + m_shared.options.write_idle_timeout;
    m_reply_sent = 0;
    m_reply_taken = 0;
    continue_write();
}

// Sends what the socket takes, then waits until it takes more. Bytes moving restart the
// deadline: a slow reader is served as long as it reads, one that stops is given up on.
void Session::continue_write()
{
    if (m_writer->send_available(m_socket.native_handle())) {
        finish(m_after);
        return;
    }
    note_reply_progress();
    arm_write_deadline();
    m_socket.async_wait(Tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code error) {
        if (error) {
            self->finish(AfterReply::CloseAtOnce);
            return;
        }
        self->guarded([&] { self->continue_write(); });
    });
}

// The reply's deadline, looked at a few times in each idle period. Whether bytes move is read
// from the socket, not from when it is next writable: a large send buffer becomes writable
// again only once a good part of it has drained, which a slow reader takes longer than the
// idle deadline to do while it keeps reading all along.
void Session::arm_write_deadline()
{
    auto const idle = m_shared.options.write_idle_timeout;
    auto look
        = std::min(m_write_deadline, Clock::now() + std::max<Clock::duration>(idle / 4, std::chrono::milliseconds(1)));
    auto tag = ++m_timer_tag;
    m_timer.expires_at(look);
    m_timer.async_wait([self = shared_from_this(), tag](boost::system::error_code error) {
        if (error || tag != self->m_timer_tag)
            return;
        self->note_reply_progress();
        if (Clock::now() < self->m_write_deadline) {
            self->guarded([&] { self->arm_write_deadline(); });
            return;
        }
        // The write's wait ends with an error and the connection closes; a completion already
        // queued is carried out instead, and arms again.
        boost::system::error_code ignored;
        self->m_socket.cancel(ignored);
    });
}

// Restarts the reply's idle deadline when bytes have moved since the last look: handed to the
// socket, or taken from it by the peer.
void Session::note_reply_progress()
{
    auto sent = m_writer->sent_bytes();
    auto taken = acknowledged_bytes(m_socket.native_handle(), sent);
    if (sent == m_reply_sent && taken == m_reply_taken)
        return;
    m_reply_sent = sent;
    m_reply_taken = taken;
    m_write_deadline = Clock::now() + m_shared.options.write_idle_timeout;
}

}
