// What the server's connections hold beyond their sockets, through the real server on a
// loopback port: the count of open connections after storms that end connections in every
// stage while newcomers evict idle ones, the budget of bodies held in memory, and the
// interim 100 Continue that tells a client when its body is wanted.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vanto;
using namespace vanto::overlay;
using namespace std::chrono_literals;

namespace {

using test_support::connect_to;
using test_support::read_until_closed;
using test_support::send_text;
using test_support::status_line;

template<class Predicate> bool becomes_true(Predicate predicate, std::chrono::milliseconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// Whatever has arrived within `limit`, without waiting for the close.
std::string read_available(int fd, std::chrono::milliseconds limit)
{
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched { fd, POLLIN, 0 };
        if (::poll(&watched, 1, 20) <= 0)
            continue;
        auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

struct ConnectionPlaces : ::testing::Test {
    test_support::TempDir dir;
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayServer> server;
    std::uint16_t port = 0;

    ConnectionPlaces()
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        options.port = 0;
    }

    void start()
    {
        server = std::make_unique<OverlayServer>(context, options);
        ASSERT_TRUE(server->start());
        port = server->port();
    }

    std::size_t open_count() const { return server->context().state.active_connections->load(); }

    std::string request_head(std::string_view method, std::string_view target, std::string const& extra = {}) const
    {
        return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, target, port, extra);
    }

    std::string poll_status() { return status_line(test_support::http_get(port, "/api/state")); }
};

// One wave of a storm's client: it opens a handful of connections at once and does with each
// what a page, a scanner or a broken client does, then lets them all go. Several clients at
// once keep more connections open than the bound, so newcomers evict idle ones while others
// end in the middle of their requests.
void storm_wave(std::uint16_t port, std::mt19937& random)
{
    auto host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    std::vector<std::pair<int, int>> opened; // descriptor, what it does
    for (int i = 0; i < 8; ++i) {
        int fd = connect_to(port);
        if (fd < 0)
            continue;
        int kind = static_cast<int>(random() % 6);
        switch (kind) {
        case 0: // sends nothing
            break;
        case 1: // half a head
            send_text(fd, "GET /api/st");
            break;
        case 2: // a whole poll
            send_text(fd, "GET /api/state HTTP/1.1\r\n" + host + "\r\n");
            break;
        case 3: // a head and part of a body
            send_text(fd, "PUT /api/state?sid=storm HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"a\":");
            break;
        default: // a head cut by a reset or a close
            send_text(fd, "GET /api/state HTTP/1.1\r\n");
            break;
        }
        opened.emplace_back(fd, kind);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    for (auto [fd, kind] : opened) {
        if (kind == 2)
            read_until_closed(fd, 2s);
        if (kind == 4) {
            linger abort_on_close { .l_onoff = 1, .l_linger = 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        }
        ::close(fd);
    }
}

}

TEST_F(ConnectionPlaces, TheCountMatchesTheOpenConnectionsAfterEveryStorm)
{
    options.max_connections = 32;
    options.head_timeout = 400ms;
    options.body_idle_timeout = 200ms;
    start();
    ASSERT_EQ(server->connection_bound(), 32u);
    for (int round = 1; round <= 5; ++round) {
        std::atomic<std::size_t> highest { 0 };
        std::atomic<bool> storming { true };
        std::thread watcher([&] {
            while (storming.load()) {
                auto now = open_count();
                if (now > highest.load())
                    highest.store(now);
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> clients;
        for (int thread = 0; thread < 8; ++thread) {
            clients.emplace_back([&, seed = round * 100 + thread] {
                std::mt19937 random(static_cast<unsigned>(seed));
                for (int i = 0; i < 40; ++i)
                    storm_wave(port, random);
            });
        }
        for (auto& client : clients)
            client.join();
        storming = false;
        watcher.join();
        EXPECT_LE(highest.load(), 32u) << "round " << round;

        // Every client has gone: nothing is open, and one connection counts as one.
        EXPECT_TRUE(becomes_true([&] { return open_count() == 0; })) << "round " << round << ": " << open_count();
        int idle = connect_to(port);
        EXPECT_TRUE(becomes_true([&] { return open_count() == 1; })) << "round " << round << ": " << open_count();
        EXPECT_EQ(poll_status(), "HTTP/1.1 200 OK") << "round " << round;
        ::close(idle);
    }
}

// The bound leaves room beside the connections for the program's own descriptors and for
// refused connections that drain, so that descriptors do not run out before it is reached.
TEST_F(ConnectionPlaces, TheBoundFollowsTheDescriptorLimit)
{
    rlimit original {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    struct Case {
        rlim_t soft_limit;
        std::size_t bound;
    };
    for (auto [soft_limit, bound] : { Case { 400, 222 }, Case { 1024, 768 }, Case { 8192, 1024 } }) {
        if (soft_limit > original.rlim_max)
            continue;
        rlimit lowered = original;
        lowered.rlim_cur = soft_limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        OverlayServer limited(context, options);
        auto started = limited.start();
        setrlimit(RLIMIT_NOFILE, &original);
        ASSERT_TRUE(started) << soft_limit;
        EXPECT_EQ(limited.connection_bound(), bound) << soft_limit;
    }
}

// The budget holds one body of this size at a time; a poll needs none of it.
TEST_F(ConnectionPlaces, ABodyThatDoesNotFitWaitsUnreadAndPollsGoOn)
{
    options.body_budget_bytes = 1'000'000;
    options.body_idle_timeout = 1500ms;
    start();
    std::string const body = "{\"fill\":\"" + std::string(599'990, 'a') + "\"}";
    auto head = request_head(
        "PUT", "/api/state?sid=budget", fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", body.size()));

    int first = connect_to(port);
    send_text(first, head);
    EXPECT_EQ(read_available(first, 1s), "HTTP/1.1 100 Continue\r\n\r\n");
    // The second body would pass the budget while the first is held: no 100 Continue yet.
    int second = connect_to(port);
    send_text(second, head);
    EXPECT_EQ(read_available(second, 300ms), "");
    EXPECT_EQ(poll_status(), "HTTP/1.1 200 OK");

    send_text(first, body);
    EXPECT_EQ(status_line(read_until_closed(first)), "HTTP/1.1 200 OK");
    ::close(first);
    // Once the first has been handled, the second is told to send.
    EXPECT_EQ(read_available(second, 1s), "HTTP/1.1 100 Continue\r\n\r\n");
    send_text(second, body);
    EXPECT_EQ(status_line(read_until_closed(second)), "HTTP/1.1 200 OK");
    ::close(second);

    // One that never fits within its body deadline is answered busy, while the body that
    // holds the budget keeps coming slowly.
    int holder = connect_to(port);
    send_text(holder, head);
    EXPECT_EQ(read_available(holder, 1s), "HTTP/1.1 100 Continue\r\n\r\n");
    std::thread trickle([&] {
        for (int i = 0; i < 15; ++i) {
            send_text(holder, "a");
            std::this_thread::sleep_for(200ms);
        }
    });
    int late = connect_to(port);
    send_text(late, head);
    auto refused = read_until_closed(late, 5s);
    trickle.join();
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("overlay-server-busy"), std::string::npos) << refused;
    ::close(late);
    ::close(holder);
    EXPECT_TRUE(becomes_true([&] { return open_count() == 0; }));
}

TEST_F(ConnectionPlaces, ContinueIsSentOnlyToAHeadThatPassesTheGates)
{
    start();
    struct Case {
        std::string name;
        std::string head;
        std::string interim; // what arrives before the body is sent
        std::string final_status;
    };
    auto const expect = std::string("Expect: 100-continue\r\n");
    std::vector<Case> const cases {
        { "a body the server wants", request_head("PUT", "/api/state?sid=e1", "Content-Length: 9\r\n" + expect),
            "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK" },
        { "any case of the expectation",
            request_head("PUT", "/api/state?sid=e2", "Content-Length: 9\r\nexpect: 100-Continue\r\n"),
            "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK" },
        { "a foreign Origin",
            request_head("PUT", "/api/state?sid=e3", "Content-Length: 9\r\nOrigin: https://evil.example\r\n" + expect),
            "HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden" },
        { "a body past the request size",
            request_head("PUT", "/api/state?sid=e4", fmt::format("Content-Length: {}\r\n", 3'000'000) + expect),
            "HTTP/1.1 413 Payload Too Large", "HTTP/1.1 413 Payload Too Large" },
        { "no expectation", request_head("PUT", "/api/state?sid=e5", "Content-Length: 9\r\n"), "", "HTTP/1.1 200 OK" },
    };
    for (auto const& c : cases) {
        int fd = connect_to(port);
        send_text(fd, c.head);
        auto interim = read_available(fd, 300ms);
        if (c.interim.starts_with("HTTP/1.1 100"))
            EXPECT_EQ(interim, c.interim) << c.name;
        else
            EXPECT_EQ(status_line(interim), c.interim) << c.name;
        send_text(fd, R"({"hit":1})");
        auto rest = interim.starts_with("HTTP/1.1 100") ? read_until_closed(fd) : interim + read_until_closed(fd);
        EXPECT_EQ(status_line(rest), c.final_status) << c.name;
        ::close(fd);
    }
}
