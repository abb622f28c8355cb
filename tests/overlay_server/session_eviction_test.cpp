// The real connection driven in order on a loop the test runs itself, with the real drains,
// worker pools and a loopback socket. A connection evicted for a newcomer at each step its
// reading can be at: a request that had begun is answered, with its reply or the busy 503,
// never closed bare; a HEAD's busy reply carries no body; the place goes back once. A request
// answered by the server's stop while its handler runs, before or after the handler ends: the
// body's share of the budget stays counted while the handler holds the body and goes back
// once.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/detail/session.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

using namespace vanto;
using namespace vanto::overlay;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using vanto::overlay::detail::ending_reply;
using vanto::overlay::detail::PeerAddresses;
using vanto::overlay::detail::ServerShared;
using vanto::overlay::detail::Session;

using test_support::body_of;
using test_support::connect_to;
using test_support::send_text;
using test_support::status_line;

// The bytes the server's side of a connection has received and not yet read.
int bytes_unread(int socket_fd)
{
    int waiting = 0;
    ::ioctl(socket_fd, FIONREAD, &waiting);
    return waiting;
}

struct DrivenSession : ::testing::Test {
    test_support::TempDir dir;
    std::mutex mutex;
    std::set<std::string> stored;
    // While set, a handler storing the state waits inside until the test lets it go.
    bool hold_handlers = false;
    bool handler_inside = false;
    bool handlers_let_go = false;
    std::condition_variable handler_moved;
    // Outlives the loop, whose queued work still reaches it.
    ServerShared shared;
    asio::io_context io { 1 };
    asio::executor_work_guard<asio::io_context::executor_type> keep { asio::make_work_guard(io) };
    Tcp::acceptor acceptor { io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0) };

    DrivenSession()
    {
        auto& context = shared.context;
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        auto store = context.services.shell.store_app_state;
        context.services.shell.store_app_state = [this, store](OptionalText const& sid, Json const& body) {
            {
                std::unique_lock lock(mutex);
                stored.insert(sid.value_or(""));
                if (hold_handlers) {
                    handler_inside = true;
                    handler_moved.notify_all();
                    handler_moved.wait(lock, [this] { return handlers_let_go; });
                }
            }
            return store(sid, body);
        };
        context.port = acceptor.local_endpoint().port();
        shared.make_pools();
        shared.bodies.set_size(shared.options.body_budget_bytes);
        shared.connections.configure(shared.counter(), 4, 0ms, {});
        shared.drains.set_limit(4);
    }

    ~DrivenSession() override
    {
        let_handlers_go();
        shared.stop_pools();
    }

    DrivenSession(DrivenSession const&) = delete;
    DrivenSession& operator=(DrivenSession const&) = delete;

    void let_handlers_go()
    {
        std::lock_guard lock(mutex);
        handlers_let_go = true;
        handler_moved.notify_all();
    }

    // Runs the loop until a handler has begun and waits inside.
    bool handler_waits()
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            io.poll();
            std::unique_lock lock(mutex);
            if (handler_moved.wait_for(lock, 1ms, [this] { return handler_inside; }))
                return true;
        }
        return false;
    }

    // Waits, without running the loop, until the budget holds `bytes`.
    bool budget_holds(std::uint64_t bytes)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (shared.bodies.held() != bytes) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    bool was_stored(std::string const& sid)
    {
        std::lock_guard lock(mutex);
        return stored.contains(sid);
    }

    // A connection accepted with its place, as the listener makes it, and the server's end
    // of its socket; made, not yet in the registry.
    std::pair<std::shared_ptr<Session>, int> accept_unlisted_session()
    {
        Tcp::socket socket(io);
        acceptor.accept(socket);
        auto accepted = Session::Clock::now();
        int server_end = socket.native_handle();
        auto session = std::make_shared<Session>(
            shared, std::move(socket), PeerAddresses {}, accepted, shared.connections.take_free_place());
        return { session, server_end };
    }

    std::pair<std::shared_ptr<Session>, int> accept_session()
    {
        auto accepted = accept_unlisted_session();
        accepted.first->enlist();
        return accepted;
    }

    // How the client's end of a connection saw the server's end go.
    enum class Ending : std::uint8_t { Closed, Reset, NotYet };
    struct Received {
        std::string bytes;
        Ending ending = Ending::NotYet;
    };

    // Runs the loop until the client's end sees the server close or reset the connection, and
    // gives what came before that.
    Received reply_and_ending(int client)
    {
        Received received;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            io.poll();
            auto got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) {
                received.ending = Ending::Closed;
                break;
            }
            if (got > 0) {
                received.bytes.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (errno == ECONNRESET) {
                received.ending = Ending::Reset;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return received;
    }

    // Runs the loop until the client's end sees the server close, and gives what came.
    std::string reply_to(int client)
    {
        std::string received;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            io.poll();
            auto got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0)
                break;
            if (got > 0)
                received.append(buffer, static_cast<std::size_t>(got));
            else
                std::this_thread::sleep_for(1ms);
        }
        return received;
    }
};

using SessionEviction = DrivenSession;
using SessionClose = DrivenSession;
using SessionStop = DrivenSession;

// Where the connection's reading is when the newcomer takes its place.
enum class Eviction : std::uint8_t {
    // Never: the request is read, carried out and answered.
    None,
    // Its whole request waits in the socket, not yet read.
    Unread,
    // Its whole request has been read from the socket (a chunk taken, the last read's
    // completion queued), and not yet taken.
    ReadNotTaken,
    // Part of its body has been read from the socket and not yet taken; the rest never comes.
    MidBody,
    // The first bytes of its request line are taken, not enough to tell its method; the rest
    // of the request comes after the eviction.
    MidMethod,
};

}

TEST_F(SessionEviction, ABegunRequestIsAnsweredAtEveryStepAnEvictionMeets)
{
    auto const port = shared.context.port;
    auto const busy = std::string(R"({"error":"overlay-server-busy"})");
    // More than one read's 16 KiB, so that the request is read in two.
    auto put = [&](std::string const& sid) {
        auto body = R"({"fill":")" + std::string(20'000, 'a') + R"("})";
        return fmt::format("PUT /api/state?sid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", sid,
            port, body.size(), body);
    };
    auto head = fmt::format(
        "HEAD /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}\r\n\r\n", port, std::string(20'000, 'p'));
    struct Case {
        std::string name;
        Eviction eviction;
        std::string sid; // empty for a HEAD
        std::string request;
        std::string status;
        std::string body;
    };
    std::vector<Case> const cases {
        { "not evicted", Eviction::None, "kept", put("kept"), "HTTP/1.1 200 OK", "" },
        { "evicted unread", Eviction::Unread, "unread", put("unread"), "HTTP/1.1 503 Service Unavailable", busy },
        { "evicted after it was read, before it was taken", Eviction::ReadNotTaken, "read", put("read"),
            "HTTP/1.1 503 Service Unavailable", busy },
        { "evicted mid-body", Eviction::MidBody, "partly", put("partly"), "HTTP/1.1 503 Service Unavailable", busy },
        { "a HEAD evicted unread", Eviction::Unread, "", head, "HTTP/1.1 503 Service Unavailable", "" },
        { "a HEAD evicted after it was read, before it was taken", Eviction::ReadNotTaken, "", head,
            "HTTP/1.1 503 Service Unavailable", "" },
        { "a HEAD evicted before its method was told", Eviction::MidMethod, "", head,
            "HTTP/1.1 503 Service Unavailable", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int client = connect_to(port);
        auto [session, server_end] = accept_session();
        ASSERT_EQ(shared.counter().load(), 1u);
        std::string reply;
        switch (c.eviction) {
        case Eviction::None:
            send_text(client, c.request);
            session->start();
            reply = reply_to(client);
            break;
        case Eviction::Unread: {
            session->start();
            io.poll();
            send_text(client, c.request);
            while (bytes_unread(server_end) < static_cast<int>(c.request.size()))
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(session->received(), 0u);
            auto place = session->evict();
            ASSERT_TRUE(place);
            reply = reply_to(client);
            break;
        }
        case Eviction::ReadNotTaken:
        case Eviction::MidBody: {
            auto sent = c.eviction == Eviction::MidBody ? c.request.size() - 100 : c.request.size();
            send_text(client, std::string_view(c.request).substr(0, sent));
            while (bytes_unread(server_end) < static_cast<int>(sent))
                std::this_thread::sleep_for(1ms);
            // Off the loop: the first chunk is taken at once, and the read that follows it
            // finds the rest waiting and queues its completion.
            session->start();
            ASSERT_EQ(bytes_unread(server_end), 0);
            ASSERT_LT(session->received(), sent);
            auto place = session->evict();
            ASSERT_TRUE(place);
            reply = reply_to(client);
            break;
        }
        case Eviction::MidMethod: {
            send_text(client, "HE");
            while (bytes_unread(server_end) < 2)
                std::this_thread::sleep_for(1ms);
            session->start();
            ASSERT_EQ(session->received(), 2u);
            auto place = session->evict();
            ASSERT_TRUE(place);
            for (int i = 0; i < 5; ++i)
                io.poll();
            send_text(client, std::string_view(c.request).substr(2));
            reply = reply_to(client);
            break;
        }
        }
        EXPECT_EQ(status_line(reply), c.status) << reply.substr(0, 300);
        if (c.request.starts_with("HEAD")) {
            EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
            EXPECT_NE(reply.find("Content-Length: 31\r\n"), std::string::npos) << reply;
        } else if (!c.body.empty()) {
            EXPECT_EQ(body_of(reply), c.body);
        }
        if (!c.sid.empty()) {
            EXPECT_EQ(was_stored(c.sid), c.eviction == Eviction::None);
        }
        ::close(client);
        session.reset();
        io.poll();
        // The place went back once: by the connection, or by the newcomer that took it.
        EXPECT_EQ(shared.counter().load(), 0u);
    }
    EXPECT_EQ(shared.connections.extra_give_backs(), 0u);
}

// Each loop accepts on its own, so a connection accepted first can join the registry after
// one accepted later on another loop. The newcomer still takes the place of the one accepted
// first, which hears that the server is busy; the other keeps its place and is answered.
TEST_F(SessionEviction, TheConnectionAcceptedFirstIsEvictedWhicheverJoinedFirst)
{
    auto const port = shared.context.port;
    int first_client = connect_to(port);
    auto first = accept_unlisted_session().first;
    std::this_thread::sleep_for(1ms);
    int second_client = connect_to(port);
    auto second = accept_session().first;
    first->enlist();
    first->start();
    second->start();
    io.poll();
    ASSERT_LT(first->began(), second->began());

    auto place = shared.connections.evict_idle();
    ASSERT_TRUE(place);
    auto evicted = reply_to(first_client);
    EXPECT_EQ(status_line(evicted), "HTTP/1.1 503 Service Unavailable") << evicted;
    EXPECT_TRUE(second->reading());
    send_text(second_client, fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    auto answered = reply_to(second_client);
    EXPECT_EQ(status_line(answered), "HTTP/1.1 200 OK") << answered.substr(0, 300);

    ::close(first_client);
    ::close(second_client);
    place = {};
    first.reset();
    second.reset();
    io.poll();
    EXPECT_EQ(shared.counter().load(), 0u);
    EXPECT_EQ(shared.connections.extra_give_backs(), 0u);
}

// Bytes the client sent that the server has not read when it closes the connection after its
// reply (a request pipelined behind the one answered, beyond what one read takes; a request
// sent just after its connection was evicted having sent nothing) never turn that close into a
// reset, which can cost the client the reply: the client reads the whole reply, then the end
// of the stream.
TEST_F(SessionClose, TheClientReadsTheWholeReplyWhateverItSentBeyondItsRequest)
{
    auto const port = shared.context.port;
    auto put = [&](std::string const& sid, std::size_t fill) {
        auto body = R"({"fill":")" + std::string(fill, 'a') + R"("})";
        return fmt::format("PUT /api/state?sid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", sid,
            port, body.size(), body);
    };
    enum class Sent : std::uint8_t { PipelinedBehind, AfterSilentEviction };
    struct Case {
        std::string name;
        Sent sent;
        std::size_t handler_slots;
        std::string request;
        std::string status;
    };
    // More than one read's 16 KiB in all: the pipelined request stays partly unread.
    auto const behind = put("behind", 20'000);
    std::vector<Case> const cases {
        { "a request pipelined behind one answered", Sent::PipelinedBehind, 48, put("answered", 10) + behind,
            "HTTP/1.1 200 OK" },
        { "a request pipelined behind one answered busy", Sent::PipelinedBehind, 0, put("refused", 10) + behind,
            "HTTP/1.1 503 Service Unavailable" },
        { "a request sent just after its idle connection was evicted", Sent::AfterSilentEviction, 48, put("late", 10),
            "HTTP/1.1 503 Service Unavailable" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        shared.options.handler_slots = c.handler_slots;
        int client = connect_to(port);
        auto [session, server_end] = accept_session();
        if (c.sent == Sent::AfterSilentEviction) {
            session->start();
            io.poll();
            ASSERT_EQ(session->received(), 0u);
            auto place = session->evict();
            ASSERT_TRUE(place);
            // The eviction is carried out on the loop before the request comes.
            for (int i = 0; i < 5; ++i)
                io.poll();
            send_text(client, c.request);
        } else {
            // The connection's first read takes 16 KiB at most, and nothing more is read for the
            // request once it is whole.
            ASSERT_GT(c.request.size(), 16u * 1024);
            send_text(client, c.request);
            while (bytes_unread(server_end) < static_cast<int>(c.request.size()))
                std::this_thread::sleep_for(1ms);
            session->start();
        }
        auto [reply, ending] = reply_and_ending(client);
        EXPECT_EQ(status_line(reply), c.status) << reply.substr(0, 300);
        auto parsed = test_support::parse_http_reply(reply);
        ASSERT_TRUE(parsed) << reply;
        auto length = parsed->head.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos) << parsed->head;
        EXPECT_EQ(std::stoul(parsed->head.substr(length + 16)), parsed->body.size()) << reply;
        EXPECT_EQ(ending, Ending::Closed) << (ending == Ending::Reset ? "reset" : "still open");
        EXPECT_FALSE(was_stored("behind"));
        ::close(client);
        session.reset();
        for (int i = 0; i < 5; ++i)
            io.poll();
        EXPECT_EQ(shared.counter().load(), 0u);
    }
    EXPECT_EQ(shared.connections.extra_give_backs(), 0u);
}

// The stop answers a request from the connection's loop while a worker may still be handling
// it: the two are ordered by nothing. Either way the budget counts the body's share while the
// handler holds the body, and once.
TEST_F(SessionStop, TheBodysShareGoesBackOnceWhicheverEndsFirst)
{
    auto const port = shared.context.port;
    auto body = R"({"fill":")" + std::string(20'000, 'a') + R"("})";
    auto request = fmt::format("PUT /api/state?sid=held HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}",
        port, body.size(), body);
    struct Case {
        std::string name;
        bool handler_ends_first;
        std::string status;
    };
    std::vector<Case> const cases {
        { "the stop answers while the handler runs", false, "HTTP/1.1 503 Service Unavailable" },
        { "the handler ends before the stop answers", true, "HTTP/1.1 200 OK" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            hold_handlers = true;
            handler_inside = false;
            handlers_let_go = false;
        }
        shared.stopping = false;
        int client = connect_to(port);
        auto session = accept_session().first;
        send_text(client, request);
        session->start();
        ASSERT_TRUE(handler_waits());
        auto held_by_handler = shared.bodies.held();
        ASSERT_GE(held_by_handler, body.size());

        if (c.handler_ends_first) {
            let_handlers_go();
            // Its reply waits on the loop, not yet run.
            EXPECT_TRUE(budget_holds(0));
        }
        shared.stopping = true;
        session->answer_if_waiting_soon(ending_reply());
        auto reply = reply_to(client);
        EXPECT_EQ(status_line(reply), c.status) << reply.substr(0, 300);
        if (!c.handler_ends_first) {
            EXPECT_EQ(body_of(reply), ending_reply().body);
            // The handler still holds the body.
            EXPECT_EQ(shared.bodies.held(), held_by_handler);
            let_handlers_go();
        }
        EXPECT_TRUE(budget_holds(0)) << shared.bodies.held();
        ::close(client);
        session.reset();
        io.poll();
        EXPECT_EQ(shared.handling.load(), 0u);
        EXPECT_EQ(shared.counter().load(), 0u);
    }
}

// A test event taken into the share's line and then dropped unrun, as its pool stops while it
// waits: the job gives its handler slot back as it goes, and its connection, which nothing else
// holds, is answered busy. The one that ran is answered as usual.
TEST_F(SessionStop, ATestEventDroppedUnrunGivesItsSlotBackAndIsAnsweredBusy)
{
    shared.stop_pools();
    shared.options.test_event_slots = 1;
    shared.options.test_event_queue = 1;
    shared.make_pools();
    auto push = shared.context.services.live.push_tiktok_test_event;
    shared.context.services.live.push_tiktok_test_event = [this, push](std::string const& target, Json const& options) {
        {
            std::unique_lock lock(mutex);
            handler_inside = true;
            handler_moved.notify_all();
            handler_moved.wait(lock, [this] { return handlers_let_go; });
        }
        return push(target, options);
    };
    auto const port = shared.context.port;
    auto const body = std::string(R"({"target":"gift-alert"})");
    auto const request = fmt::format(
        "POST /api/tiktok/test HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\n\r\n{}",
        port, body.size(), body);
    int running_client = connect_to(port);
    auto running = accept_session().first;
    send_text(running_client, request);
    running->start();
    ASSERT_TRUE(handler_waits());
    int waiting_client = connect_to(port);
    auto waiting = accept_session().first;
    send_text(waiting_client, request);
    waiting->start();
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (shared.handling.load() < 2 && std::chrono::steady_clock::now() < deadline)
        io.poll();
    ASSERT_EQ(shared.handling.load(), 2u);
    // What the loop still held of it (its cancelled read deadline) lets go: the job alone holds it.
    for (int i = 0; i < 5; ++i)
        io.poll();
    running.reset();
    waiting.reset();

    auto& local = *shared.pools[static_cast<std::size_t>(overlay::detail::WorkKind::Local)];
    std::thread stopper([&local] { local.stop(); });
    auto const token = local.stop_token();
    while (!token.stop_requested())
        std::this_thread::sleep_for(1ms);
    let_handlers_go();
    stopper.join();

    auto dropped = reply_to(waiting_client);
    EXPECT_EQ(status_line(dropped), "HTTP/1.1 503 Service Unavailable") << dropped;
    EXPECT_EQ(body_of(dropped), R"({"error":"overlay-server-busy"})");
    auto ran = reply_to(running_client);
    EXPECT_EQ(status_line(ran), "HTTP/1.1 200 OK") << ran;
    EXPECT_EQ(shared.handling.load(), 0u);
    ::close(waiting_client);
    ::close(running_client);
    io.poll();
    EXPECT_EQ(shared.counter().load(), 0u);
}
