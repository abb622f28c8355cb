// What the server's connections hold beyond their sockets, through the real server on a
// loopback port: the count of open connections after storms that end connections in every
// stage while newcomers evict idle ones, the downloads' share of the places, the budget of
// bodies held in memory, and the interim 100 Continue that tells a client when its body is
// wanted.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <queue>
#include <random>
#include <set>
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

// The interim or final head that arrives first, without waiting for more; the limit is for a
// head that never comes, however busy the machine.
std::string read_head(int fd, std::chrono::milliseconds limit = 30s)
{
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char byte = 0;
    while (!received.ends_with("\r\n\r\n") && std::chrono::steady_clock::now() < deadline) {
        pollfd watched { fd, POLLIN, 0 };
        if (::poll(&watched, 1, 20) <= 0)
            continue;
        if (::recv(fd, &byte, 1, 0) <= 0)
            break;
        received += byte;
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

// Uploads whose bodies keep coming through a storm: never evicted, never cut, so the count
// after the storm is theirs exactly.
class TricklingUploads {
public:
    TricklingUploads(std::uint16_t port, int count)
    {
        auto head = fmt::format(
            "PUT /api/state?sid=kept HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 1000\r\n\r\n{{\"a\":\"", port);
        for (int i = 0; i < count; ++i) {
            m_fds.push_back(connect_to(port));
            send_text(m_fds.back(), head);
        }
        m_trickler = std::jthread([this](std::stop_token const& stop) {
            // A byte every 100 ms keeps each one arriving, well within the body's deadline.
            while (!stop.stop_requested()) {
                for (int fd : m_fds)
                    send_text(fd, "a");
                m_sent += 1;
                std::this_thread::sleep_for(100ms);
            }
        });
    }

    ~TricklingUploads()
    {
        for (int fd : m_fds)
            ::close(fd);
    }

    TricklingUploads(TricklingUploads const&) = delete;
    TricklingUploads& operator=(TricklingUploads const&) = delete;

    // Ends every body and gives the status line each was answered with.
    std::vector<std::string> finish()
    {
        m_trickler.request_stop();
        m_trickler.join();
        std::vector<std::string> statuses;
        for (int fd : m_fds) {
            auto rest = 1000 - static_cast<int>(std::string_view("{\"a\":\"").size()) - m_sent - 2;
            send_text(fd, std::string(static_cast<std::size_t>(std::max(rest, 0)), 'a') + "\"}");
            statuses.push_back(status_line(read_until_closed(fd)));
        }
        return statuses;
    }

private:
    std::vector<int> m_fds;
    int m_sent = 0;
    std::jthread m_trickler;
};

TEST_F(ConnectionPlaces, TheCountMatchesTheOpenConnectionsAfterEveryStorm)
{
    options.max_connections = 32;
    options.head_timeout = 400ms;
    // The kept uploads' bytes come 100 ms apart while nothing stalls their sender; on a busy
    // machine it may wait seconds for a core, and the count, not the deadline, is on trial.
    options.body_idle_timeout = 10s;
    start();
    ASSERT_EQ(server->connection_bound(), 32u);
    constexpr int KEPT = 5;
    for (int round = 1; round <= 5; ++round) {
        TricklingUploads kept(port, KEPT);
        ASSERT_TRUE(becomes_true([&] { return open_count() == KEPT; })) << "round " << round << ": " << open_count();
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

        // Every storm client has gone: the uploads still arriving are what is open, one
        // connection counting as one, and each is answered when its body ends.
        EXPECT_TRUE(becomes_true([&] { return open_count() == KEPT; })) << "round " << round << ": " << open_count();
        EXPECT_EQ(poll_status(), "HTTP/1.1 200 OK") << "round " << round;
        for (auto const& status : kept.finish())
            EXPECT_EQ(status, "HTTP/1.1 200 OK") << "round " << round;
        EXPECT_TRUE(becomes_true([&] { return open_count() == 0; })) << "round " << round << ": " << open_count();
    }
}

// Downloads whose readers take their time hold 6 of the 8 places at most, a file's and a page
// asset's (the animation player's wasm is over 1 MB) alike: one beyond that share is answered
// busy at once while the others go on holding theirs unread, and polls, state reads and a HEAD
// of the same download (no body, so no download) find the places left. A download that ends,
// cut short or read to its end, gives its share back, once.
TEST_F(ConnectionPlaces, SlowDownloadsHoldAtMostTheirShareOfThePlaces)
{
    options.max_connections = 8;
    // Readers that stop reading are not given up on while the test looks at them.
    options.write_idle_timeout = 60s;
    constexpr std::size_t FILE_BYTES = 8 * 1024 * 1024;
    std::filesystem::create_directories(dir.path() / "assets" / "a" / "b");
    std::ofstream(dir.path() / "assets" / "a" / "b" / "big.mp3", std::ios::binary) << std::string(FILE_BYTES, 'a');
    auto const page_assets = context.services.assets.resolve_asset;
    context.services.assets.resolve_asset = [&](std::string const& path) -> std::optional<EmbeddedAsset> {
        if (path == "/assets/player.wasm")
            return EmbeddedAsset { std::string(FILE_BYTES, 'w'), "application/wasm", path };
        return page_assets(path);
    };
    for (auto const* target : { "/api/uploads/a/b/big.mp3", "/assets/player.wasm" }) {
        SCOPED_TRACE(target);
        start();
        ASSERT_EQ(server->connection_bound(), 8u);
        // A reader with a small receive buffer that asks for the download and reads no further
        // than the head; the connection when the download was given a place, else the whole
        // refusal.
        auto slow_download = [&](std::string& refusal) {
            int fd = connect_to(port, 2048);
            send_text(fd, request_head("GET", target));
            auto head = read_head(fd);
            if (status_line(head) == "HTTP/1.1 200 OK")
                return fd;
            refusal = head + read_until_closed(fd, 2s);
            ::close(fd);
            return -1;
        };
        // More readers than places, each left holding what it got.
        auto open_downloads = [&](int count) {
            std::vector<int> holding;
            for (int i = 0; i < count; ++i) {
                std::string refusal;
                int fd = slow_download(refusal);
                if (fd >= 0) {
                    holding.push_back(fd);
                    continue;
                }
                EXPECT_EQ(status_line(refusal), "HTTP/1.1 503 Service Unavailable") << i;
                EXPECT_EQ(test_support::body_of(refusal), R"({"error":"overlay-server-busy"})") << i;
            }
            return holding;
        };
        auto holding = open_downloads(10);
        EXPECT_EQ(holding.size(), 6u);
        for (auto const* poll : { "/api/tiktok/status", "/api/tiktok/messages", "/api/state" })
            EXPECT_EQ(status_line(test_support::http_get(port, poll)), "HTTP/1.1 200 OK") << poll;
        EXPECT_EQ(status_line(test_support::http_exchange(port, request_head("HEAD", target))), "HTTP/1.1 200 OK");

        // One cut short by its reader, one read to its end (its head was read already).
        ::close(holding.back());
        holding.pop_back();
        int const larger_buffer = 1 << 20;
        ::setsockopt(holding.back(), SOL_SOCKET, SO_RCVBUF, &larger_buffer, sizeof larger_buffer);
        EXPECT_EQ(read_until_closed(holding.back(), 10s).size(), FILE_BYTES);
        ::close(holding.back());
        holding.pop_back();
        ASSERT_TRUE(becomes_true([&] { return open_count() == 4; })) << open_count();
        // Two places came back: a share given back twice would let more in, one never given
        // back fewer.
        auto more = open_downloads(3);
        EXPECT_EQ(more.size(), 2u);
        EXPECT_EQ(poll_status(), "HTTP/1.1 200 OK");
        for (int fd : holding)
            ::close(fd);
        for (int fd : more)
            ::close(fd);
        EXPECT_TRUE(becomes_true([&] { return open_count() == 0; })) << open_count();
    }
}

// The bound leaves room beside the descriptors the program holds for refused connections
// that drain and for what it opens later; below the least that serves overlays the server
// does not start, and says why in one line that names the limit.
TEST_F(ConnectionPlaces, TheBoundFollowsTheDescriptorsLeft)
{
    rlimit original {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    auto open_now
        = [] { return static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})); };
    struct Case {
        std::string name;
        rlim_t extra; // descriptors allowed beyond those open now
        bool starts;
    };
    Case const cases[] = {
        { "plenty", 8192, true },
        { "a few hundred", 400, true },
        { "too few", 12, false },
    };
    for (auto const& [name, extra, starts] : cases) {
        rlimit lowered = original;
        lowered.rlim_cur = std::min(open_now() + extra, original.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << name;
        OverlayServer limited(context, options);
        auto started = limited.start();
        setrlimit(RLIMIT_NOFILE, &original);
        ASSERT_EQ(started.has_value(), starts) << name;
        auto status = limited.context().state.overlay_server_status->lock();
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)->running, starts) << name;
        EXPECT_EQ(limited.start_failure().limit == ProcessLimit::Descriptors, !starts) << name;
        EXPECT_FALSE(limited.start_failure().at_port) << name;
        if (!starts) {
            EXPECT_EQ((*status)->last_error, started.error().text());
            EXPECT_NE(
                started.error().text().find(fmt::format("limit of {} open files", lowered.rlim_cur)), std::string::npos)
                << started.error().text();
            continue;
        }
        EXPECT_LE(limited.connection_bound(), std::min<std::size_t>(extra, 1024)) << name;
        EXPECT_GE(limited.connection_bound(), std::min<std::size_t>(extra * 3 / 4, 1024)) << name;
    }
}

// The budget holds one body's next read at a time; a poll needs none of it. A body that does not
// fit waits unread for as long as its deadline allows, and is answered busy when that passes
// first.
TEST_F(ConnectionPlaces, ABodyThatDoesNotFitWaitsUnreadAndPollsGoOn)
{
    options.body_budget_bytes = 20'000;
    // A wait for room that no machine's slowness outlasts: the second body waits for the first
    // however long that takes.
    options.body_idle_timeout = 60s;
    // The body of sid "held" is held by its handler until the test lets it go.
    std::promise<void> let_go;
    auto held_handler = let_go.get_future().share();
    std::atomic<bool> handler_holds { false };
    auto store = context.services.shell.store_app_state;
    context.services.shell.store_app_state = [&, store, held_handler](OptionalText const& sid, Json const& body) {
        if (sid == "held") {
            handler_holds = true;
            held_handler.wait_for(120s);
        }
        return store(sid, body);
    };
    start();
    std::string const body = "{\"fill\":\"" + std::string(599'990, 'a') + "\"}";
    auto head_for = [&](std::string_view sid) {
        return request_head("PUT", fmt::format("/api/state?sid={}", sid),
            fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", body.size()));
    };

    int first = connect_to(port);
    send_text(first, head_for("budget"));
    EXPECT_EQ(read_head(first, 60s), "HTTP/1.1 100 Continue\r\n\r\n");
    // The second body's first read would pass the budget beside the first's: no 100 Continue yet.
    int second = connect_to(port);
    send_text(second, head_for("budget"));
    EXPECT_EQ(read_available(second, 300ms), "");
    EXPECT_EQ(poll_status(), "HTTP/1.1 200 OK");

    send_text(first, body);
    EXPECT_EQ(status_line(read_until_closed(first, 60s)), "HTTP/1.1 200 OK");
    ::close(first);
    // Once the first has been handled, the second is told to send.
    EXPECT_EQ(read_head(second, 60s), "HTTP/1.1 100 Continue\r\n\r\n");
    send_text(second, body);
    EXPECT_EQ(status_line(read_until_closed(second, 60s)), "HTTP/1.1 200 OK");
    ::close(second);
    ASSERT_TRUE(becomes_true([&] { return open_count() == 0; }, 60s)) << open_count();

    // One that never fits within its deadline is answered busy, while a body that its handler
    // holds keeps the budget.
    options.body_idle_timeout = 1500ms;
    start();
    int holder = connect_to(port);
    send_text(holder, head_for("held"));
    EXPECT_EQ(read_head(holder, 60s), "HTTP/1.1 100 Continue\r\n\r\n");
    send_text(holder, body);
    ASSERT_TRUE(becomes_true([&] { return handler_holds.load(); }, 60s));
    int late = connect_to(port);
    send_text(late, head_for("late"));
    auto refused = read_until_closed(late, 60s);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("overlay-server-busy"), std::string::npos) << refused;
    ::close(late);
    let_go.set_value();
    EXPECT_EQ(status_line(read_until_closed(holder, 60s)), "HTTP/1.1 200 OK");
    ::close(holder);
    EXPECT_TRUE(becomes_true([&] { return open_count() == 0; }, 60s)) << open_count();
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

// The last byte of a body arrives around its idle deadline, beside polls: a request either
// ends unread and unanswered, or it is carried out and answered. A deadline that fires as the
// read completes must not close the socket under the handler, and a request whose last byte
// came well in time is carried out. Which rows come in time depends on the machine's speed, so
// only those whose last byte left at least half the deadline early must have.
TEST_F(ConnectionPlaces, ARequestCarriedOutAtItsDeadlineIsAnswered)
{
    options.body_idle_timeout = 300ms;
    // Room to handle every request at once: none that came in time is refused as busy.
    options.handler_slots = 1024;
    std::mutex mutex;
    std::set<std::string> stored;
    auto store = context.services.shell.store_app_state;
    context.services.shell.store_app_state = [&, store](OptionalText const& sid, Json const& body) {
        {
            std::lock_guard lock(mutex);
            stored.insert(sid.value_or(""));
        }
        return store(sid, body);
    };
    start();
    // Offsets of the last byte from the deadline, in microseconds; each row several times.
    // The server's deadline runs from its read of the first part, a little after the send.
    // The first row's last byte comes two thirds of the deadline early.
    std::vector<int> const offsets { -200'000, -2000, -1000, -500, 0, 500, 1000, 1500, 2000, 3000, 4000, 6000, 8000,
        12000, 16000, 24000 };
    constexpr int REPEATS = 40;
    struct Attempt {
        std::string sid;
        int offset = 0;
        int fd = -1;
        std::chrono::steady_clock::time_point last_byte_due;
        // Before the first part was sent, and once the last byte had been: the server's
        // deadline runs from its read of the first part, so a last byte sent before that
        // deadline less a margin surely came in time.
        std::chrono::steady_clock::time_point first_part_sent;
        std::chrono::steady_clock::time_point last_byte_sent;
        std::string reply;
    };
    std::vector<Attempt> attempts;
    for (int repeat = 0; repeat < REPEATS; ++repeat) {
        for (int offset : offsets)
            attempts.push_back({ .sid = fmt::format("d{}-{}", repeat, attempts.size()),
                .offset = offset,
                .fd = -1,
                .last_byte_due = {},
                .first_part_sent = {},
                .last_byte_sent = {},
                .reply = {} });
    }
    std::atomic<bool> polling { true };
    std::vector<std::thread> pollers;
    for (int i = 0; i < 6; ++i) {
        pollers.emplace_back([&] {
            while (polling.load())
                poll_status();
        });
    }
    // Each body's deadline runs from its first part; its last byte is due at its offset from
    // there. The first parts are spread out a millisecond apart and every send is made in the
    // order of its moment, so that a machine slow to open 600 connections still sends each
    // last byte near its moment rather than after all of them.
    using Due = std::pair<std::chrono::steady_clock::time_point, Attempt*>;
    auto const later_first = [](Due const& a, Due const& b) { return a.first > b.first; };
    std::priority_queue<Due, std::vector<Due>, decltype(later_first)> due(later_first);
    auto const began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < attempts.size(); ++i)
        due.emplace(began + std::chrono::milliseconds(static_cast<std::int64_t>(i)), &attempts[i]);
    while (!due.empty()) {
        auto [when, attempt] = due.top();
        due.pop();
        std::this_thread::sleep_until(when);
        if (attempt->fd < 0) {
            attempt->fd = connect_to(port);
            attempt->first_part_sent = std::chrono::steady_clock::now();
            send_text(attempt->fd,
                request_head("PUT", "/api/state?sid=" + attempt->sid, "Content-Length: 9\r\n") + R"({"hit":1)");
            attempt->last_byte_due = std::chrono::steady_clock::now() + options.body_idle_timeout
                + std::chrono::microseconds(attempt->offset);
            due.emplace(attempt->last_byte_due, attempt);
            continue;
        }
        send_text(attempt->fd, "}");
        attempt->last_byte_sent = std::chrono::steady_clock::now();
    }
    // A loaded machine can be slow to answer: a reply is waited for until the server closes,
    // however long that takes, so that only a close with nothing said reads as unanswered.
    int still_open = 0;
    for (auto& attempt : attempts) {
        attempt.reply = read_until_closed(attempt.fd, 60s);
        char byte = 0;
        if (::recv(attempt.fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ++still_open;
        ::close(attempt.fd);
    }
    EXPECT_EQ(still_open, 0);
    polling = false;
    for (auto& poller : pollers)
        poller.join();
    int carried_out = 0;
    int unanswered = 0;
    int in_time = 0;
    for (auto const& attempt : attempts) {
        bool was_stored = stored.contains(attempt.sid);
        if (attempt.last_byte_sent < attempt.first_part_sent + options.body_idle_timeout / 2) {
            ++in_time;
            EXPECT_TRUE(was_stored) << "offset " << attempt.offset << " us: " << attempt.reply;
        }
        if (was_stored)
            EXPECT_EQ(status_line(attempt.reply), "HTTP/1.1 200 OK") << "offset " << attempt.offset << " us";
        else // ended at its deadline unanswered, or refused as busy when every handler slot was taken
            EXPECT_TRUE(attempt.reply.empty() || status_line(attempt.reply) == "HTTP/1.1 503 Service Unavailable")
                << "offset " << attempt.offset << " us: " << attempt.reply;
        carried_out += was_stored ? 1 : 0;
        unanswered += was_stored && attempt.reply.empty() ? 1 : 0;
    }
    std::printf("[ measured ] %zu requests, %d carried out, %d of them unanswered, %d surely in time\n",
        attempts.size(), carried_out, unanswered, in_time);
    EXPECT_TRUE(becomes_true([&] { return open_count() == 0; }, 60s)) << open_count();
}

// 33 uploads that declare nearly 2 MB each (together all but 31 bytes of the 64 MiB budget)
// and trickle a byte at a time hold what they have sent; a small upload whose body comes in a
// second write beside them still fits.
TEST_F(ConnectionPlaces, SlowUploadsHoldWhatTheySentNotWhatTheyDeclared)
{
    options.body_idle_timeout = 1000ms;
    start();
    constexpr std::uint64_t DECLARED = 2'033'601;
    auto large_head = request_head(
        "PUT", "/api/state?sid=large", fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", DECLARED));
    std::vector<int> large;
    for (int i = 0; i < 33; ++i) {
        large.push_back(connect_to(port));
        send_text(large.back(), large_head);
        EXPECT_EQ(read_head(large.back()), "HTTP/1.1 100 Continue\r\n\r\n") << i;
        send_text(large.back(), "{");
    }
    std::atomic<bool> trickling { true };
    std::thread trickler([&] {
        while (trickling.load()) {
            for (int fd : large)
                send_text(fd, " ");
            std::this_thread::sleep_for(200ms);
        }
    });
    std::string const body = R"({"small":")" + std::string(2000, 'a') + R"("})";
    int small = connect_to(port);
    send_text(small, request_head("PUT", "/api/state?sid=small", fmt::format("Content-Length: {}\r\n", body.size())));
    // The body comes as a write of its own, once the head has been read alone.
    EXPECT_TRUE(becomes_true([&] { return open_count() == 34; }));
    send_text(small, body);
    EXPECT_EQ(status_line(read_until_closed(small, 5s)), "HTTP/1.1 200 OK");
    ::close(small);
    trickling = false;
    trickler.join();
    for (int fd : large)
        ::close(fd);
    EXPECT_TRUE(becomes_true([&] { return open_count() == 0; })) << open_count();
}

// Places run short: most are held by uploads still arriving, and waves of whole polls come
// at once from several clients. Each poll is answered, with its reply or the busy 503; none
// is closed bare, whichever loop took it and whatever it had read.
TEST_F(ConnectionPlaces, EveryWholeRequestIsAnsweredWhenPlacesRunShort)
{
    options.max_connections = 12;
    options.body_idle_timeout = 1000ms;
    start();
    TricklingUploads held(port, 10);
    ASSERT_TRUE(becomes_true([&] { return open_count() == 10; })) << open_count();
    std::atomic<int> bare { 0 };
    std::atomic<int> late { 0 };
    std::atomic<int> busy { 0 };
    std::vector<std::thread> clients;
    for (int thread = 0; thread < 8; ++thread) {
        clients.emplace_back([&] {
            for (int wave = 0; wave < 30; ++wave) {
                std::vector<int> fds;
                for (int i = 0; i < 8; ++i) {
                    fds.push_back(connect_to(port));
                    send_text(fds.back(), request_head("GET", "/api/state"));
                }
                for (int fd : fds) {
                    // A loaded machine can be slow to answer; only a close with nothing said is bare.
                    auto status = status_line(read_until_closed(fd, 30s));
                    char byte = 0;
                    auto const open = status.empty() && ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0
                        && (errno == EAGAIN || errno == EWOULDBLOCK);
                    if (open)
                        ++late;
                    else if (status.empty())
                        ++bare;
                    else if (status == "HTTP/1.1 503 Service Unavailable")
                        ++busy;
                    else
                        EXPECT_EQ(status, "HTTP/1.1 200 OK");
                    ::close(fd);
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    std::printf("[ measured ] 1920 polls: %d closed bare, %d unanswered in 30 s, %d busy\n", bare.load(), late.load(),
        busy.load());
    EXPECT_EQ(bare.load(), 0);
    EXPECT_EQ(late.load(), 0);
    // The uploads are answered too: stored, or busy when a loaded machine kept their bytes back
    // for the second after which an upload counts as stalled and gives its place up.
    for (auto const& status : held.finish())
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << status;
    EXPECT_TRUE(becomes_true([&] { return open_count() == 0; }, 60s)) << open_count();
}

// What a request's handling may allocate comes from the body budget: while a large document
// is being handled, a second one that would pass the budget is answered busy at once, and
// once the first is done the next is handled.
TEST_F(ConnectionPlaces, HandlingLargeBodiesDrawsOnTheBudget)
{
    options.body_budget_bytes = 40'000;
    options.body_idle_timeout = 500ms;
    std::promise<void> second_answered;
    auto proceed = second_answered.get_future().share();
    std::atomic<int> calls { 0 };
    auto store = context.services.shell.store_app_state;
    context.services.shell.store_app_state = [&, store, proceed](OptionalText const& sid, Json const& body) {
        if (calls.fetch_add(1) == 0)
            proceed.wait_for(10s);
        return store(sid, body);
    };
    start();
    // Whole in one read, so that the second is refused as it is handed to a handler.
    std::string const body = R"({"fill":")" + std::string(12'000, 'a') + R"("})";
    auto request
        = request_head("PUT", "/api/state?sid=large", fmt::format("Content-Length: {}\r\n", body.size())) + body;
    int first = connect_to(port);
    send_text(first, request);
    ASSERT_TRUE(becomes_true([&] { return calls.load() == 1; }));
    auto second = test_support::http_exchange(port, request);
    EXPECT_EQ(status_line(second), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(test_support::body_of(second), R"({"error":"overlay-server-busy"})");
    second_answered.set_value();
    EXPECT_EQ(status_line(read_until_closed(first)), "HTTP/1.1 200 OK");
    ::close(first);
    // The worker gives the first body's share back just after it has queued the reply, so a
    // peer quicker than a busy machine's worker may still find it held for a moment.
    std::string third;
    EXPECT_TRUE(becomes_true([&] {
        third = status_line(test_support::http_exchange(port, request));
        return third == "HTTP/1.1 200 OK";
    })) << third;
}

// A reply built in memory holds its bytes against the body budget until its peer has taken them,
// and a read of a stored document is charged what it costs before it is read: while one large
// reply waits for a reader that does not read, a read of a large stored document is answered
// busy and one of a small document is answered; once that reply has gone, the large read is too.
// Readers hold at most three quarters of the budget: the rest is the bodies'.
TEST_F(ConnectionPlaces, RepliesAndStoredReadsDrawOnTheBudget)
{
    constexpr std::uint64_t HELD_REPLY_BYTES = 8ULL * 1024 * 1024;
    // Readers' share: the held reply and 1 MB beside it.
    options.body_budget_bytes = (HELD_REPLY_BYTES + 1024 * 1024) * 4 / 3;
    // A read without room waits its turn; none comes here while the reply is held.
    options.read_turn_wait = 100ms;
    ASSERT_TRUE(
        context.services.shell.write_preference("preferences", "large", Json(std::string(HELD_REPLY_BYTES, 'a'))));
    ASSERT_TRUE(context.services.shell.store_app_state("small", Json { { "a", 1 } }));
    ASSERT_TRUE(context.services.shell.store_app_state("large", Json { { "fill", std::string(100'000, 'b') } }));
    start();
    // Far more than the loopback's buffers take while its reader reads nothing.
    int held = connect_to(port, 4096);
    send_text(held, request_head("GET", "/api/preferences?key=large"));
    // Building the 8 MB reply takes a while on a busy machine.
    ASSERT_EQ(status_line(read_head(held, 20s)), "HTTP/1.1 200 OK");

    struct Case {
        char const* target;
        char const* status;
    };
    for (auto const& [target, status] : { Case { "/api/state?sid=large", "HTTP/1.1 503 Service Unavailable" },
             Case { "/api/state?sid=small", "HTTP/1.1 200 OK" } }) {
        auto reply = test_support::http_get(port, target);
        EXPECT_EQ(status_line(reply), status) << target;
        if (status_line(reply).starts_with("HTTP/1.1 503")) {
            EXPECT_EQ(test_support::body_of(reply), R"({"error":"overlay-server-busy"})");
        }
    }

    EXPECT_GT(read_until_closed(held, 30s).size(), HELD_REPLY_BYTES);
    ::close(held);
    EXPECT_EQ(status_line(test_support::http_get(port, "/api/state?sid=large")), "HTTP/1.1 200 OK");
}
