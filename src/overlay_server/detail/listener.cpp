#include "overlay_server/detail/listener.hpp"

#include "common/allocator_settings.hpp"
#include "common/app_error.hpp"
#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/detail/session.hpp"
#include "platform/process_limits.hpp"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace vanto::overlay::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr char const* TAKING_FAILED = "a connection was refused: out of memory while taking it";

// Out of descriptors or memory (a limit of the process, or the kernel's buffers), or a queue
// that emptied while the spare descriptor was given back: the server stays up and tries again
// after a short pause.
bool transient_accept_error(int error)
{
    return error == EAGAIN || error == ENOBUFS || limit_behind(error).has_value();
}

// Running out of memory throws only while the descriptor is still the caller's; once the
// socket has it, the connection is answered here or, once the session has it, by the session.
void open_session(ServerShared& shared, Loop& loop, int socket_fd, sockaddr_storage const& peer,
    Session::Clock::time_point accepted, ConnectionPlace place)
{
    Tcp::socket socket(loop.io);
    boost::system::error_code error;
    socket.assign(Tcp::v4(), socket_fd, error);
    if (error) {
        ::close(socket_fd);
        return;
    }
    try {
        auto session = std::make_shared<Session>(shared, std::move(socket),
            peer_addresses(socket_fd, peer, shared.fixed_local_addr), accepted, std::move(place));
        session->enlist();
        session->start();
    } catch (std::bad_alloc const&) {
        // A session that had taken the socket has answered as it went.
        shared.out_of_memory.answer(socket, {}, ReplyBegun::No, TAKING_FAILED);
    }
}

// A free place, else the place of an idle connection, else the busy reply. While the
// server stops, every newcomer hears that the application is ending.
void take_connection(
    ServerShared& shared, Loop& loop, int socket_fd, sockaddr_storage const& peer, Session::Clock::time_point accepted)
{
    if (shared.stopping.load()) {
        shared.drains.refuse_unread(loop.io.get_executor(), socket_fd, shared.options.busy_drain, {}, ending_reply());
        return;
    }
    auto place = shared.connections.take_free_place();
    if (!place)
        place = shared.connections.evict_idle();
    if (!place) {
        shared.drains.refuse_unread(loop.io.get_executor(), socket_fd, shared.options.busy_drain);
        return;
    }
    open_session(shared, loop, socket_fd, peer, accepted, std::move(place));
}

// Accepted on the spare descriptor: with none left, a newcomer can only be served in the
// place of an idle connection, whose descriptor then goes back; else it is refused at once.
void take_connection_without_descriptors(
    ServerShared& shared, Loop& loop, int socket_fd, sockaddr_storage const& peer, Session::Clock::time_point accepted)
{
    auto place = shared.stopping.load() ? ConnectionPlace() : shared.connections.evict_idle();
    if (!place) {
        shared.drains.refuse_unread_at_once(socket_fd);
        return;
    }
    open_session(shared, loop, socket_fd, peer, accepted, std::move(place));
}

// A newcomer that no memory is left to take is told the server is busy, and the listener goes
// on: left to the loop, the failure would end this accepting.
template<class Take> void take_or_answer_busy(ServerShared& shared, int socket_fd, Take const& take)
{
    try {
        take();
    } catch (std::bad_alloc const&) {
        shared.out_of_memory.answer(socket_fd, {}, ReplyBegun::No, TAKING_FAILED);
    }
}

int accept_one(Loop& loop, sockaddr_storage& peer)
{
    socklen_t length = sizeof peer;
    return ::accept4(
        loop.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void wait_for_connections(ServerShared& shared, Loop& loop);
void pause_accepting(ServerShared& shared, Loop& loop);

// A listener that failed for good no longer accepts; the server counts as stopped only
// when every loop's listener has.
void fail_listener(ServerShared& shared, Loop& loop, int error)
{
    std::string text = errno_text(error);
    shared.context.log("incoming failed: " + text);
    loop.failed = true;
    boost::system::error_code ignored;
    loop.acceptor.close(ignored);
    bool all_failed = std::ranges::all_of(shared.loops, [](auto const& each) { return each->failed.load(); });
    if (all_failed)
        set_overlay_server_status(shared.context, false, text);
}

// Takes every connection waiting on the loop's listener. The listener is watched edge
// triggered, so the queue is emptied before the loop waits again.
void accept_waiting(ServerShared& shared, Loop& loop)
{
    while (true) {
        hold_spare(loop);
        sockaddr_storage peer {};
        int socket_fd = accept_one(loop, peer);
        if (socket_fd >= 0) {
            // Taken before its place: a connection accepted on one loop can join the registry
            // after one accepted later on another, and eviction goes by this time, not that order.
            auto accepted = Session::Clock::now();
            loop.backoff = std::chrono::milliseconds(10);
            // The memory held back for the next failure, when the end of the last one found no
            // room to take it back: each newcomer tries again, once nothing unwinds.
            hold_allocation_reserve();
            take_or_answer_busy(shared, socket_fd, [&] { take_connection(shared, loop, socket_fd, peer, accepted); });
            continue;
        }
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK)
            break;
        if (code == EINTR || code == ECONNABORTED || code == EPROTO)
            continue;
        if (limit_behind(code) == ProcessLimit::Descriptors && loop.spare.valid()) {
            loop.spare = FileDescriptor();
            socket_fd = accept_one(loop, peer);
            if (socket_fd >= 0) {
                auto accepted = Session::Clock::now();
                take_or_answer_busy(shared, socket_fd,
                    [&] { take_connection_without_descriptors(shared, loop, socket_fd, peer, accepted); });
                continue;
            }
            code = errno;
        }
        if (transient_accept_error(code)) {
            // Out of descriptors with the spare spent, or out of buffers: the server stays up
            // and tries again after a short pause.
            pause_accepting(shared, loop);
            return;
        }
        fail_listener(shared, loop, code);
        return;
    }
    wait_for_connections(shared, loop);
}

// The listener's waits take their memory from the loop (loop.hpp), so that arming the next
// one never fails for want of memory: a listener whose wait could not be armed would never
// accept again.
void pause_accepting(ServerShared& shared, Loop& loop)
{
    loop.accept_pause.expires_after(loop.backoff);
    loop.backoff = std::min(loop.backoff * 2, std::chrono::milliseconds(250));
    loop.accept_pause.async_wait(
        asio::bind_allocator(loop.listener_wait_allocator(), [&shared, &loop](boost::system::error_code waited) {
            if (!waited)
                accept_waiting(shared, loop);
        }));
}

void wait_for_connections(ServerShared& shared, Loop& loop)
{
    loop.acceptor.async_wait(Tcp::acceptor::wait_read,
        asio::bind_allocator(loop.listener_wait_allocator(), [&shared, &loop](boost::system::error_code error) {
            if (error == asio::error::operation_aborted)
                return;
            accept_waiting(shared, loop);
        }));
}

}

void start_accepting(ServerShared& shared, Loop& loop)
{
    hold_spare(loop);
    wait_for_connections(shared, loop);
}

}
