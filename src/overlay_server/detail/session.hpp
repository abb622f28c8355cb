#pragma once

#include "overlay_server/detail/body_budget.hpp"
#include "overlay_server/detail/connection_registry.hpp"
#include "overlay_server/detail/peer_addresses.hpp"
#include "overlay_server/request_reader.hpp"
#include "overlay_server/response.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::overlay::detail {

struct ServerShared;

// One accepted connection: reads its request as it arrives (head, then body), checks it
// against HTTP/1.1's rules and the Host and Origin gate as soon as its head is in, has it
// handled on its loop or a pool, and writes the reply as the peer takes it. Every wait is an
// asynchronous operation on the connection's loop, with a deadline of its own that restarts
// on progress; the head alone has a deadline for the whole of it. A deadline ends only the
// wait it was set for: each arming is tagged, and a completion already queued when it passed
// is carried out and answered.
//
// The connection owns its place among the server's connection places from its accept. The
// place goes back when the connection ends, or passes to the newcomer that evicts it while
// it is still reading; the stage below says which, once. The reading stage ends in one
// place on the connection's loop, which an eviction from another loop meets whatever step
// the connection is at: a request that had begun always gets a reply, its answer or the busy
// 503. A reply sent from a file also holds a place in the downloads' share while it is
// written, or is answered busy when the share is full. The reply's writing is in
// session_writing.cpp.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;

    // `accepted`: when the listener took the connection, before its place.
    Session(ServerShared& shared, boost::asio::ip::tcp::socket socket, PeerAddresses addresses,
        Clock::time_point accepted, ConnectionPlace place);
    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    // Makes the connection one that eviction and stop() find; before start().
    void enlist();
    // Nearly every client sends its request with the connection, so it is usually in by
    // now and read without waiting.
    void start();

    // Whether the connection is still waiting for (the rest of) its request; any thread.
    bool reading() const { return m_stage.load() == Stage::Reading; }
    std::uint64_t received() const { return m_received.load(); }
    Clock::time_point began() const { return m_began; }
    Clock::time_point last_progress() const { return Clock::time_point(Clock::duration(m_last_progress.load())); }

    // From any loop: a connection still reading gives its place up to the newcomer and is
    // closed on its own loop, with the busy reply when its request had begun. An empty place
    // for one that is answering or has ended.
    ConnectionPlace evict();

    // On the connection's loop, or once the loops have stopped.
    void close_now();
    // From any thread while the server stops: on the connection's loop, a request whose
    // reply has not begun gets `reply`; its handler, should it finish later, finds it
    // answered.
    void answer_if_waiting_soon(OverlayResponse reply);

private:
    enum class Stage : std::uint8_t { Reading, Answering, Evicted, Closed };
    // How the connection ends. A socket closed while bytes its peer sent wait unread in it (a
    // request pipelined behind the one answered, a body not read, a request that came while the
    // connection was answered busy) is reset rather than closed, and a reset can cost the peer
    // the reply before it has read it. So the end of every written reply goes through the
    // drains: half-closed, then read and dropped until the peer closes, for a bounded time.
    enum class AfterReply : std::uint8_t {
        // Once written, half-closed and drained briefly.
        Close,
        // The same for longer: the peer may still be sending a request that was refused.
        Drain,
        // Closed at once: no reply went, or its peer stopped taking it.
        CloseAtOnce,
    };

    // Runs one step of the connection on its loop. A step that runs out of memory ends the
    // connection there, through ran_out_of_memory(); the loop goes on with the others.
    template<class Step> void guarded(Step const& step)
    {
        try {
            step();
        } catch (std::bad_alloc const&) {
            ran_out_of_memory();
        }
    }
    void read_first();
    void read_more();
    void arm_deadline(Clock::time_point deadline);
    void disarm();
    void take(std::size_t received);
    bool leave_reading(Stage next);
    bool keep_reading();
    void end_unanswered();
    bool passes_gates();
    void wait_for_body_room();
    void send_continue();
    bool begin_answering();
    void refuse(RequestRefusal refusal);
    void answer_busy();
    void close_evicted();
    void dispatch();
    std::optional<OverlayResponse> handle(OverlayRequest const& request, BodyBudget::Lease body_lease);
    void deliver(std::optional<OverlayResponse> reply);
    void write(OverlayResponse reply, AfterReply after);
    void continue_write();
    void arm_write_deadline();
    void note_reply_progress();
    void release_place();
    void let_go();
    ReplyMethod told_method() const;
    void finish(AfterReply after);
    // The end of a connection whose step ran out of memory, or whose reply could not be made
    // for want of it: the server's one answer for that (out_of_memory.hpp).
    void ran_out_of_memory();

    ServerShared& m_shared;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    // The arming the timer's next completion belongs to; any other is stale.
    std::uint64_t m_timer_tag = 0;
    PeerAddresses m_addresses;
    Clock::time_point m_began;
    std::array<char, 16 * 1024> m_chunk {};
    RequestReader m_reader;
    // The share of the server's body budget this request's body holds, from the end of its
    // head until it has been handled: what has been read, and room for one more read. Only
    // the connection's loop touches it; the handler that takes the body takes the lease with
    // it, so that whoever holds the body holds its share and gives it back, once.
    BodyBudget::Lease m_body_lease;
    Clock::time_point m_body_room_deadline;
    bool m_continue_owed = false;
    // The method the reply is written for.
    std::string m_method = "GET";
    std::optional<PartialWrite> m_writer;
    // The budget's share the reply's own bytes hold until it has been written.
    BodyBudget::Lease m_reply_lease;
    Clock::time_point m_write_deadline;
    // How far the reply had gone at the last look: bytes handed to the socket, and bytes the
    // peer has acknowledged.
    std::uint64_t m_reply_sent = 0;
    std::uint64_t m_reply_taken = 0;
    AfterReply m_after = AfterReply::Close;
    bool m_finished = false;
    // A read, or the interim reply, under way on the socket.
    bool m_socket_busy = false;
    // Counted among the replies the stop waits for.
    bool m_awaited = false;
    std::atomic<Stage> m_stage { Stage::Reading };
    std::atomic<std::uint64_t> m_received { 0 };
    std::atomic<Clock::rep> m_last_progress;
    ConnectionPlace m_place;
    // Held while a reply is sent from a file; only the connection's loop touches it.
    DownloadPlace m_download;
    std::optional<ConnectionRegistry::Entry> m_entry;
};

}
