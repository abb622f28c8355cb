#include "overlay_server/detail/session.hpp"

#include "common/app_error.hpp"
#include "common/text.hpp"
#include "overlay_server/detail/numbers.hpp"
#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/router.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <new>
#include <sys/ioctl.h>
#include <utility>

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

// A handler slot taken for a request, given back as it goes unless it was handed to the
// handler, which gives it back itself. It goes with the request's job, so that a job the pool
// refuses or drops unrun never keeps a slot for the rest of the run.
class HandlerSlot {
public:
    explicit HandlerSlot(std::atomic<std::size_t>& handling)
        : m_handling(&handling)
    {
    }
    HandlerSlot(HandlerSlot&& other) noexcept
        : m_handling(std::exchange(other.m_handling, nullptr))
    {
    }
    HandlerSlot(HandlerSlot const&) = delete;
    HandlerSlot& operator=(HandlerSlot const&) = delete;
    HandlerSlot& operator=(HandlerSlot&&) = delete;
    ~HandlerSlot()
    {
        if (m_handling)
            m_handling->fetch_sub(1);
    }

    void hand_to_handler() { m_handling = nullptr; }

private:
    std::atomic<std::size_t>* m_handling;
};

bool bytes_waiting(int socket_fd)
{
    int waiting = 0;
    return ::ioctl(socket_fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}

Session::Session(ServerShared& shared, Tcp::socket socket, PeerAddresses addresses, Clock::time_point accepted,
    ConnectionPlace place)
    : m_shared(shared)
    , m_socket(std::move(socket))
    , m_timer(m_socket.get_executor())
    , m_addresses(std::move(addresses))
    , m_began(accepted)
    , m_last_progress(m_began.time_since_epoch().count())
    , m_place(std::move(place))
{
}

Session::~Session()
{
    // Let go of with its reply not begun, when running out of memory dropped the step that was
    // to answer it (a worker's reply that could not be handed back to the loop): it still hears
    // that the server is busy. Nothing else lets go of a connection unfinished whose socket is
    // open.
    if (!m_finished && !m_writer && m_socket.is_open()
        && (m_received.load() > 0 || bytes_waiting(m_socket.native_handle()))) {
        try {
            ran_out_of_memory();
        } catch (...) {
            // Nothing more can be told: the socket closes with the session.
        }
    }
    release_place();
    if (m_entry)
        m_shared.connections.remove(*m_entry);
}

void Session::enlist() { m_entry = m_shared.connections.enlist(weak_from_this(), m_began); }

void Session::start()
{
    guarded([this] { read_first(); });
}

void Session::read_first()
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
    end_unanswered();
}

ConnectionPlace Session::evict()
{
    auto reading = Stage::Reading;
    if (!m_stage.compare_exchange_strong(reading, Stage::Evicted))
        return {};
    // The owner's loop no longer touches the place once the stage has left Reading this way.
    // Its socket may already be handed to the drains: the timer's executor is the same loop.
    auto place = std::move(m_place);
    asio::post(m_timer.get_executor(), [self = shared_from_this()] { self->close_evicted(); });
    return place;
}

void Session::close_now()
{
    disarm();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void Session::answer_if_waiting_soon(OverlayResponse reply)
{
    // The timer's executor: the socket may be handed to the drains meanwhile.
    asio::post(m_timer.get_executor(), [self = shared_from_this(), reply = std::move(reply)]() mutable {
        if (self->m_stage.load() != Stage::Answering || self->m_writer || self->m_finished)
            return;
        self->guarded([&] { self->write(std::move(reply), AfterReply::Close); });
    });
}

void Session::read_more()
{
    if (!keep_reading())
        return;
    auto const& options = m_shared.options;
    if (m_reader.head_done())
        arm_deadline(Clock::now() + options.body_idle_timeout);
    else
        arm_deadline(m_began + options.head_timeout);
    m_socket_busy = true;
    m_socket.async_read_some(
        asio::buffer(m_chunk), [self = shared_from_this()](boost::system::error_code error, std::size_t received) {
            self->m_socket_busy = false;
            if (error) {
                self->end_unanswered();
                return;
            }
            self->guarded([&] { self->take(received); });
        });
}

// The deadline of the wait under way. When it passes, the wait is cancelled, not the
// connection closed: a read or write that completed just before it is already queued, and is
// carried out as if in time, answer included. Every completion re-arms or disarms before the
// loop runs anything else, so a passed deadline whose tag is current has a wait to end.
void Session::arm_deadline(Clock::time_point deadline)
{
    auto tag = ++m_timer_tag;
    m_timer.expires_at(deadline);
    m_timer.async_wait([self = shared_from_this(), tag](boost::system::error_code error) {
        if (error || tag != self->m_timer_tag)
            return;
        boost::system::error_code ignored;
        self->m_socket.cancel(ignored);
    });
}

void Session::disarm()
{
    ++m_timer_tag;
    m_timer.cancel();
}

// Bytes read are taken even when another loop has evicted the connection meanwhile: they tell
// that its request had begun and how it is answered, and the next step out of the reading
// stage meets the eviction.
void Session::take(std::size_t received)
{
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
            // What came with the head is held already.
            m_body_lease = m_shared.bodies.take_held(m_reader.body_bytes_taken());
            m_continue_owed = expects_continue(m_reader.request());
        }
    }
    if (*progress == RequestReader::Progress::Complete) {
        dispatch();
        return;
    }
    if (m_reader.head_done()) {
        m_body_room_deadline = Clock::now() + m_shared.options.body_idle_timeout;
        wait_for_body_room();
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
        refuse(*refusal);
        return false;
    }
    return true;
}

// The body's next read is made once the server's body budget has room for it; until then
// the body stays in the peer's socket, not in memory. A client that asked to be told
// (Expect: 100-continue) sends it only once its first read has room.
void Session::wait_for_body_room()
{
    if (!keep_reading())
        return;
    auto wanted = std::min(declared_body_bytes(m_reader.request()), m_reader.body_bytes_taken() + m_chunk.size());
    if (m_body_lease.grow_to(wanted)) {
        if (std::exchange(m_continue_owed, false))
            send_continue();
        else
            read_more();
        return;
    }
    if (Clock::now() >= m_body_room_deadline) {
        answer_busy();
        return;
    }
    auto tag = ++m_timer_tag;
    m_timer.expires_after(BODY_ROOM_RETRY);
    m_timer.async_wait([self = shared_from_this(), tag](boost::system::error_code error) {
        if (tag != self->m_timer_tag)
            return;
        if (error) {
            self->end_unanswered();
            return;
        }
        self->guarded([&] { self->wait_for_body_room(); });
    });
}

void Session::send_continue()
{
    arm_deadline(Clock::now() + m_shared.options.write_idle_timeout);
    m_socket_busy = true;
    asio::async_write(m_socket, asio::buffer(CONTINUE_LINE.data(), CONTINUE_LINE.size()),
        [self = shared_from_this()](boost::system::error_code error, std::size_t) {
            self->m_socket_busy = false;
            if (error) {
                self->end_unanswered();
                return;
            }
            self->guarded([&] { self->read_more(); });
        });
}

// The one way out of the reading stage on the connection's loop: into answering, or into the
// close of a connection whose request ends unanswered (the peer gone, a read failed, its
// deadline passed), whose place goes back here. A connection that another loop evicted has
// left the stage already and its place is the newcomer's: whichever of its steps meets that
// first ends it in close_evicted(), so that a request that had begun always hears that the
// server is busy.
bool Session::leave_reading(Stage next)
{
    auto reading = Stage::Reading;
    if (m_stage.compare_exchange_strong(reading, next)) {
        if (next == Stage::Closed)
            m_place.give_back();
        return true;
    }
    close_evicted();
    return false;
}

// Before each wait of the reading stage: an evicted connection waits no more.
bool Session::keep_reading()
{
    if (m_stage.load() == Stage::Reading)
        return true;
    close_evicted();
    return false;
}

void Session::end_unanswered()
{
    if (leave_reading(Stage::Closed))
        finish(AfterReply::CloseAtOnce);
}

bool Session::begin_answering()
{
    if (!leave_reading(Stage::Answering))
        return false;
    // Told by now, unless its body's room did not come in time before its first bytes did:
    // answer_busy() then leaves the body out.
    m_method = m_reader.reply_method().known().value_or("GET");
    // The read's deadline ends here: a handler may take its time, and the write that
    // follows has deadlines of its own.
    disarm();
    return true;
}

void Session::refuse(RequestRefusal refusal)
{
    if (!begin_answering())
        return;
    write(error_reply(refusal.status, refusal.code), AfterReply::Drain);
}

void Session::answer_busy()
{
    if (!begin_answering())
        return;
    auto reply = overlay_busy_reply();
    // Its first bytes had not yet told whether it is a HEAD: no body, right for either.
    if (!m_reader.reply_method().known())
        reply.body.clear();
    write(std::move(reply), AfterReply::Drain);
}

// The end of an evicted connection, on its loop. A read under way is cancelled first, and
// its completion, with whatever it brought, comes back here: bytes already read are never
// dropped with the socket. Then it gets the busy reply and drains outside the places, one that
// has sent nothing yet too: its request may be on its way (a client slow to send after its
// connect), and the drains wait briefly for its first bytes before the reply goes, as they do
// for a newcomer refused at once. Closed bare, it would meet its request with a reset.
void Session::close_evicted()
{
    if (m_finished || m_stage.load() != Stage::Evicted)
        return;
    if (m_socket_busy) {
        boost::system::error_code ignored;
        m_socket.cancel(ignored);
        return;
    }
    m_finished = true;
    disarm();
    m_body_lease.release();
    boost::system::error_code error;
    if (!m_socket.is_open())
        return;
    auto method = m_reader.reply_method();
    auto executor = m_socket.get_executor();
    int socket_fd = m_socket.release(error);
    if (error) {
        m_socket.close(error);
        return;
    }
    m_shared.drains.refuse_unread(executor, socket_fd, m_shared.options.busy_drain, method);
}

// The request stays with the reader until the reading stage has ended: an eviction met there
// answers by its method.
void Session::dispatch()
{
    if (!begin_answering())
        return;
    auto request = std::move(m_reader.request());
    m_method = request.method;
    if (m_shared.stopping.load()) {
        write(ending_reply(), AfterReply::Close);
        return;
    }
    // A poll whose reply is kept for the current version needs no handler: the loop answers
    // it at once. Any other poll is built by a worker, since building reads the database.
    std::optional<OverlayResponse> kept;
    try {
        kept = kept_overlay_reply(m_shared.context, m_shared.replies, m_addresses, request);
    } catch (...) {
        // Left to a worker, which answers a failure as it answers any other.
        kept.reset();
    }
    if (kept) {
        deliver(std::move(kept));
        return;
    }
    // Handling a body draws on the budget too, by what it costs once parsed, so that many
    // large requests at once are answered busy before they are parsed instead of running the
    // process out of memory; one alone always runs.
    if (!request.body.empty()) {
        if (!m_body_lease)
            m_body_lease = m_shared.bodies.take_held(request.body.size());
        if (!m_body_lease.grow_to(handling_cost(request.body))) {
            m_body_lease.release();
            write(overlay_busy_reply(), AfterReply::Close);
            return;
        }
    }
    if (m_shared.handling.fetch_add(1) >= m_shared.options.handler_slots) {
        m_shared.handling.fetch_sub(1);
        write(overlay_busy_reply(), AfterReply::Close);
        return;
    }
    HandlerSlot slot(m_shared.handling);
    auto kind = work_kind(request);
    if (kind == WorkKind::Local && answered_quickly(request)) {
        slot.hand_to_handler();
        deliver(handle(request, std::move(m_body_lease)));
        return;
    }
    // The slot and the body's share go with the job: the worker gives them back when it is done
    // with both, and a job refused or dropped unrun gives them back as it goes, its connection
    // then answered busy as it goes too. The loop, which may answer the request meanwhile while
    // the server stops, no longer holds them.
    bool const taken = m_shared.post(kind,
        [self = shared_from_this(), request = std::move(request), lease = std::move(m_body_lease),
            slot = std::move(slot)]() mutable {
            slot.hand_to_handler();
            // The text stays with the request until the job ends; what was charged for parsing it
            // may go back earlier. Two words, held by the function itself: nothing is allocated.
            if (lease)
                request.body_handled = [&lease, text = request.body.size()] { lease.shrink_to(text); };
            auto reply = self->handle(request, {});
            // Should this post run out of memory, the connection, let go of here, answers as it
            // goes.
            asio::post(self->m_socket.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->guarded([&] { self->deliver(std::move(reply)); });
            });
            // Given back only once the reply waits on the loop: whoever finds the share back
            // finds the reply queued ahead of anything it posts there itself.
            lease.release();
        });
    if (!taken)
        write(kind == WorkKind::Local ? overlay_busy_reply() : error_reply(503, OUTSIDE_WORK_BUSY), AfterReply::Close);
}

// Runs the handler and gives its handler slot and its body's share of the budget back. A
// handler that throws past the route's own handling is answered 500; nothing comes back of one
// that ran out of memory, or whose 500 could not be made, and the loop answers it busy with
// the reply made in advance. On a worker it touches nothing of the connection that its loop
// touches.
std::optional<OverlayResponse> Session::handle(OverlayRequest const& request, BodyBudget::Lease body_lease)
{
    std::optional<OverlayResponse> reply;
    std::exception_ptr thrown;
    bool out_of_memory = false;
    try {
        reply = build_overlay_reply(m_shared.context, m_shared.replies, m_shared.bodies, m_addresses, request);
    } catch (std::bad_alloc const&) {
        out_of_memory = true;
    } catch (...) {
        thrown = std::current_exception();
    }
    if (out_of_memory || thrown) {
        try {
            m_shared.context.log(fmt::format("{} {} failed: {}", request.method, request.path,
                out_of_memory ? "out of memory" : fmt::format("{} thrown", thrown_type_name(thrown))));
            if (thrown)
                reply = error_reply(500, "internal-error");
        } catch (...) {
            reply.reset();
        }
    }
    m_shared.handling.fetch_sub(1);
    body_lease.release();
    if (request.body.size() >= LARGE_BODY_BYTES)
        m_shared.trim_soon();
    return reply;
}

// On the connection's loop. A reply that comes after the stop answered the request is
// dropped.
void Session::deliver(std::optional<OverlayResponse> reply)
{
    if (m_finished || m_writer)
        return;
    if (!reply) {
        ran_out_of_memory();
        return;
    }
    write(std::move(*reply), AfterReply::Close);
}

// The end of answering, or of a connection still reading when the loops stopped: the place
// goes back here, before the socket is closed, so that a peer that has seen the close finds
// the count already down. One whose reading ended unanswered gave it back as it left that
// stage; an evicted connection's place went to its newcomer.
void Session::release_place()
{
    auto previous = m_stage.exchange(Stage::Closed);
    if (previous == Stage::Evicted || previous == Stage::Closed)
        return;
    m_place.give_back();
}

// What every end of the connection lets go of; the place goes back before the socket closes.
void Session::let_go()
{
    disarm();
    m_writer.reset();
    m_reply_lease.release();
    m_body_lease.release();
    m_download.give_back();
    release_place();
    if (std::exchange(m_awaited, false))
        m_shared.stop_progressed(m_shared.awaited_replies);
}

// What the request has told of its method: all of it once it is being answered.
ReplyMethod Session::told_method() const
{
    return m_stage.load() == Stage::Answering ? ReplyMethod(m_method) : m_reader.reply_method();
}

void Session::finish(AfterReply after)
{
    if (std::exchange(m_finished, true))
        return;
    let_go();
    if (after != AfterReply::CloseAtOnce && m_socket.is_open()) {
        auto const drain_time
            = after == AfterReply::Drain ? m_shared.options.refusal_drain : m_shared.options.reply_linger;
        m_shared.drains.drain_and_close(std::move(m_socket), drain_time);
        return;
    }
    boost::system::error_code error;
    m_socket.close(error);
}

void Session::ran_out_of_memory()
{
    if (std::exchange(m_finished, true))
        return;
    // Told before the stage closes: a request not yet answering has told what it has read.
    auto method = told_method();
    auto begun = m_writer ? ReplyBegun::Yes : ReplyBegun::No;
    let_go();
    m_shared.out_of_memory.answer(m_socket, method, begun, "a request was refused: out of memory while answering it");
}

}
