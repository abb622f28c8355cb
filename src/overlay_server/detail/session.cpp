#include "overlay_server/detail/session.hpp"

#include "common/app_error.hpp"
#include "common/text.hpp"
#include "overlay_server/detail/numbers.hpp"
#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/origin_gate.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace vanto::overlay::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// A request body at least this large makes the server hand freed memory back to the system
// shortly after the last such request, so that a burst of large bodies does not leave the
// process at its peak size.
constexpr std::size_t LARGE_BODY_BYTES = 256 * 1024;

// How often a body that does not fit the budget looks again.
constexpr std::chrono::milliseconds BODY_ROOM_RETRY { 25 };

constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(OverlayRequest const& request)
{
    auto expect = request.header("expect");
    return expect && to_ascii_lowercase(*expect) == "100-continue";
}

std::uint64_t declared_body_bytes(OverlayRequest const& request)
{
    auto length = request.header("content-length");
    return length ? parse_u64(*length).value_or(0) : 0;
}

}

Session::Session(OverlayServer::Shared& shared, Tcp::socket socket, PeerAddresses addresses)
    : m_shared(shared)
    , m_socket(std::move(socket))
    , m_timer(m_socket.get_executor())
    , m_addresses(std::move(addresses))
    , m_began(Clock::now())
    , m_last_progress(m_began.time_since_epoch().count())
{
}

Session::~Session()
{
    release_place();
    if (m_entry)
        m_shared.connections.remove(*m_entry);
}

void Session::enlist() { m_entry = m_shared.connections.enlist(weak_from_this()); }

void Session::start()
{
    boost::system::error_code error;
    m_socket.non_blocking(true, error);
    auto received = error ? 0 : m_socket.read_some(asio::buffer(m_chunk), error);
    if (!error) {
        take(received);
        return;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
        read_more();
        return;
    }
    finish(AfterReply::Close);
}

bool Session::evict()
{
    auto reading = Stage::Reading;
    if (!m_stage.compare_exchange_strong(reading, Stage::Evicted))
        return false;
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->close_now(); });
    return true;
}

void Session::close_now()
{
    m_timer.cancel();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void Session::read_more()
{
    auto const& options = m_shared.options;
    if (m_reader.head_done())
        arm_deadline(Clock::now() + options.body_idle_timeout);
    else
        arm_deadline(m_began + options.head_timeout);
    m_socket.async_read_some(
        asio::buffer(m_chunk), [self = shared_from_this()](boost::system::error_code error, std::size_t received) {
            if (error) {
                self->finish(AfterReply::Close);
                return;
            }
            self->take(received);
        });
}

// The deadline of the wait under way: when it passes, the socket is closed, which ends the
// wait with an error.
void Session::arm_deadline(Clock::time_point deadline)
{
    m_timer.expires_at(deadline);
    m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
        // A wait that was re-armed after it expired is not a time-out.
        if (error || self->m_timer.expiry() > Clock::now())
            return;
        boost::system::error_code ignored;
        self->m_socket.close(ignored);
    });
}

void Session::take(std::size_t received)
{
    if (m_stage.load() != Stage::Reading) {
        finish(AfterReply::Close);
        return;
    }
    m_received.fetch_add(received);
    m_last_progress.store(Clock::now().time_since_epoch().count());
    bool head_was_done = m_reader.head_done();
    auto progress = m_reader.take(std::string_view(m_chunk.data(), received));
    if (!progress) {
        refuse(progress.error());
        return;
    }
    if (!head_was_done && m_reader.head_done()) {
        if (!passes_gates())
            return;
        if (*progress == RequestReader::Progress::HeadDone) {
            m_body_room_deadline = Clock::now() + m_shared.options.body_idle_timeout;
            wait_for_body_room();
            return;
        }
    }
    if (*progress == RequestReader::Progress::Complete) {
        dispatch(std::move(m_reader.request()));
        return;
    }
    read_more();
}

// A request from a foreign Host or Origin, or one another site's page makes where it may
// not, is refused as soon as its head is in, before its body is waited for.
bool Session::passes_gates()
{
    auto& request = m_reader.request();
    if (!accept_absolute_target(request, m_shared.context.port)) {
        refuse(BAD_REQUEST);
        return false;
    }
    if (auto refusal = gate_refusal(request, m_shared.context.port)) {
        refuse(*refusal, request.method);
        return false;
    }
    return true;
}

// The rest of the body is read once the server's body budget has room for all of it; until
// then it stays in the peer's socket, not in memory. A client that asked to be told
// (Expect: 100-continue) sends it only then.
void Session::wait_for_body_room()
{
    if (m_stage.load() != Stage::Reading) {
        finish(AfterReply::Close);
        return;
    }
    m_body_lease = m_shared.bodies.try_take(declared_body_bytes(m_reader.request()));
    if (m_body_lease) {
        if (expects_continue(m_reader.request()))
            send_continue();
        else
            read_more();
        return;
    }
    if (Clock::now() >= m_body_room_deadline) {
        if (begin_answering())
            write(overlay_busy_reply(), m_reader.request().method, AfterReply::Drain);
        return;
    }
    m_timer.expires_after(BODY_ROOM_RETRY);
    m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (error) {
            self->finish(AfterReply::Close);
            return;
        }
        self->wait_for_body_room();
    });
}

void Session::send_continue()
{
    arm_deadline(Clock::now() + m_shared.options.write_idle_timeout);
    asio::async_write(m_socket, asio::buffer(CONTINUE_LINE.data(), CONTINUE_LINE.size()),
        [self = shared_from_this()](boost::system::error_code error, std::size_t) {
            if (error) {
                self->finish(AfterReply::Close);
                return;
            }
            self->read_more();
        });
}

bool Session::begin_answering()
{
    auto reading = Stage::Reading;
    if (!m_stage.compare_exchange_strong(reading, Stage::Answering)) {
        finish(AfterReply::Close);
        return false;
    }
    // The read's deadline ends here: a handler may take its time, and the write that
    // follows has deadlines of its own.
    m_timer.cancel();
    return true;
}

void Session::refuse(RequestRefusal refusal, std::string_view method)
{
    if (!begin_answering())
        return;
    write(error_reply(refusal.status, refusal.code), method, AfterReply::Drain);
}

void Session::dispatch(OverlayRequest request)
{
    if (!begin_answering())
        return;
    if (m_shared.handling.fetch_add(1) >= m_shared.options.handler_slots) {
        m_shared.handling.fetch_sub(1);
        write(overlay_busy_reply(), "GET", AfterReply::Close);
        return;
    }
    auto kind = work_kind(request);
    if (kind == WorkKind::Local && answered_quickly(request)) {
        auto reply = handle(request);
        if (reply)
            write(std::move(*reply), request.method, AfterReply::Close);
        else
            finish(AfterReply::Close);
        return;
    }
    auto method = request.method;
    bool posted = m_shared.pool(kind).try_post([self = shared_from_this(), request = std::move(request)] {
        auto reply = self->handle(request);
        asio::post(self->m_socket.get_executor(), [self, reply = std::move(reply), method = request.method]() mutable {
            if (reply)
                self->write(std::move(*reply), method, AfterReply::Close);
            else
                self->finish(AfterReply::Close);
        });
    });
    if (posted)
        return;
    m_shared.handling.fetch_sub(1);
    write(kind == WorkKind::Local ? overlay_busy_reply() : error_reply(503, OUTSIDE_WORK_BUSY), method,
        AfterReply::Close);
}

// Runs the handler and gives its handler slot and its share of the body budget back; nothing
// when it threw past the route's own handling, and the connection then closes without a
// reply.
std::optional<OverlayResponse> Session::handle(OverlayRequest const& request)
{
    std::optional<OverlayResponse> reply;
    try {
        reply = build_overlay_reply(m_shared.context, m_shared.replies, m_addresses, request);
    } catch (...) {
        m_shared.context.log(fmt::format(
            "{} {} got no reply: {} thrown", request.method, request.path, thrown_type_name(std::current_exception())));
    }
    m_shared.handling.fetch_sub(1);
    m_body_lease.release();
    if (request.body.size() >= LARGE_BODY_BYTES)
        m_shared.trim_soon();
    return reply;
}

void Session::write(OverlayResponse reply, std::string_view method, AfterReply after)
{
    m_after = after;
    m_writer.emplace(method, std::move(reply));
    m_write_deadline = Clock::now() + m_shared.options.write_idle_timeout;
    continue_write();
}

// Sends what the socket takes, then waits until it takes more. Each step that moves bytes
// restarts the deadline: a slow reader is served as long as it reads, one that stops is
// given up on.
void Session::continue_write()
{
    auto before = m_writer->sent_bytes();
    if (m_writer->send_available(m_socket.native_handle())) {
        finish(m_after);
        return;
    }
    if (m_writer->sent_bytes() != before)
        m_write_deadline = Clock::now() + m_shared.options.write_idle_timeout;
    arm_deadline(m_write_deadline);
    m_socket.async_wait(Tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code error) {
        if (error) {
            self->finish(AfterReply::Close);
            return;
        }
        self->continue_write();
    });
}

// The one way out of the reading stage that is not eviction, and the end of answering: the
// place goes back here, once, before the socket is closed, so that a peer that has seen the
// close finds the count already down. An evicted connection's place went to its newcomer.
void Session::release_place()
{
    auto previous = m_stage.exchange(Stage::Closed);
    if (previous == Stage::Reading || previous == Stage::Answering)
        m_shared.connections.give_back_place();
}

void Session::finish(AfterReply after)
{
    if (std::exchange(m_finished, true))
        return;
    m_timer.cancel();
    m_writer.reset();
    m_body_lease.release();
    release_place();
    if (after == AfterReply::Drain && m_socket.is_open()) {
        m_shared.drains.drain_and_close(std::move(m_socket), m_shared.options.refusal_drain);
        return;
    }
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

}
