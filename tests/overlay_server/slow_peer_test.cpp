// The server beside peers that wait: an outside service that never answers, clients that do
// not read their reply, connections that open and say nothing, and bodies and downloads that
// move slowly but steadily. Every poll must be answered throughout, and nothing that is making
// progress may be cut. How quickly polls are answered meanwhile is a speed figure, which
// bench/overlay_server/slow_peers.py reports.
#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vanto;
using namespace vanto::overlay;
using namespace std::chrono_literals;
using test_support::body_of;
using test_support::connect_to;
using test_support::read_until_closed;
using test_support::send_text;
using test_support::status_line;

namespace {

using Steady = std::chrono::steady_clock;

double elapsed_ms(Steady::time_point since)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

// A loopback listener that takes connections into its backlog and never answers: an outside
// service gone silent.
struct SilentUpstream {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;

    SilentUpstream()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 512);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentUpstream() { ::close(fd); }
    SilentUpstream(SilentUpstream const&) = delete;
    SilentUpstream& operator=(SilentUpstream const&) = delete;
};

struct Polls {
    std::map<std::string, int> statuses;
    std::vector<double> latencies_ms;
};

// Polls the live status as an overlay page does, `count` times one after another.
std::map<std::string, int> poll_times(std::uint16_t port, int count)
{
    std::map<std::string, int> statuses;
    for (int i = 0; i < count; ++i) {
        // Far longer than any machine takes to answer: a poll left unanswered is a fault, not
        // a slow answer.
        auto reply = test_support::http_get(port, "/api/tiktok/status", {}, 60s);
        ++statuses[reply.empty() ? "no reply" : status_line(reply)];
        std::this_thread::sleep_for(10ms);
    }
    return statuses;
}

// Polls the live status as an overlay page does, for `duration`.
Polls poll_for(std::uint16_t port, std::chrono::milliseconds duration)
{
    Polls polls;
    auto began = Steady::now();
    while (Steady::now() - began < duration) {
        auto sent = Steady::now();
        auto reply = test_support::http_get(port, "/api/tiktok/status");
        polls.latencies_ms.push_back(elapsed_ms(sent));
        ++polls.statuses[reply.empty() ? "no reply" : status_line(reply)];
        std::this_thread::sleep_for(10ms);
    }
    return polls;
}

struct SlowPeers : ::testing::Test {
    test_support::TempDir dir;
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayServer> server;

    SlowPeers()
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        options.port = 0;
    }

    std::uint16_t start()
    {
        server = std::make_unique<OverlayServer>(context, options);
        EXPECT_TRUE(server->start());
        return server->port();
    }

    std::size_t active() const { return server->context().state.active_connections->load(); }

    // A cached audio file of `bytes` bytes, served from the open file.
    std::string audio_file(std::size_t bytes)
    {
        auto folder = dir.path() / "cache" / "youtube" / "audio";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "big.mp3", std::ios::binary) << std::string(bytes, 'a');
        return "/api/youtube/audio/big.mp3";
    }

    bool eventually_idle()
    {
        for (int i = 0; i < 500; ++i) {
            if (active() == 0)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

}

TEST_F(SlowPeers, PollsAreAnsweredWhileSixtyProxyCallsWaitOnASilentUpstream)
{
    SilentUpstream upstream;
    // The sound download as the real one waits: connected, and no byte comes back, until the
    // test has polled beside it.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> waiting { 0 };
    context.services.cloud.download_notif_sound
        = [&waiting, released](std::string const& url) -> Result<DownloadedSound> {
        auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        int fd = connect_to(port);
        ++waiting;
        released.wait_for(120s);
        ::close(fd);
        return fail_message("timed out");
    };
    auto port = start();
    auto target = fmt::format("/api/notif-sound/proxy?url=http://127.0.0.1:{}", upstream.port);
    auto const busy = std::string(R"(HTTP/1.1 503 Service Unavailable {"error":"busy","ok":false})");
    std::mutex mutex;
    std::map<std::string, int> proxy_replies;
    std::vector<std::thread> callers;
    for (int i = 0; i < 60; ++i) {
        callers.emplace_back([&] {
            // Unanswered until the test lets the upstream go, for the eight that it holds.
            auto reply = test_support::http_get(port, target, {}, 180s);
            std::lock_guard lock(mutex);
            ++proxy_replies[status_line(reply) + " " + body_of(reply)];
        });
    }
    // The pool of the proxy's kind takes four, which wait on the upstream, and its queue four
    // more; the rest hear "busy" while those eight still wait, without waiting themselves.
    auto settled = [&] {
        std::lock_guard lock(mutex);
        return waiting.load() == 4 && proxy_replies[busy] == 52;
    };
    for (int i = 0; i < 6000 && !settled(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(settled()) << waiting.load() << " waiting, " << fmt::format("{}", proxy_replies);

    // Every poll is answered while the proxy calls wait.
    auto polls = poll_times(port, 100);
    EXPECT_EQ(polls, (std::map<std::string, int> { { "HTTP/1.1 200 OK", 100 } }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(proxy_replies, (std::map<std::string, int> { { busy, 52 } })) << fmt::format("{}", proxy_replies);
    }

    release.set_value();
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(proxy_replies,
        (std::map<std::string, int> {
            { R"(HTTP/1.1 502 Bad Gateway {"error":"timed out","ok":false})", 8 },
            { busy, 52 },
        }))
        << fmt::format("{}", proxy_replies);
    EXPECT_TRUE(eventually_idle());
}

// A test event waits for its commit, up to 5 s while another process holds the database file:
// at most 8 of them hold a handler slot at once, 8 more wait their turn without one, those
// beyond hear "busy" at once, and the routes that need a slot of their own (a state write
// here) are answered meanwhile.
TEST_F(SlowPeers, WaitingTestEventsHoldAtMostTheirShareOfTheHandlerSlots)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> waiting { 0 };
    context.services.live.push_tiktok_test_event = [&](std::string const&, Json const&) -> JsonResult {
        ++waiting;
        released.wait_for(120s);
        return Json { { "ok", true } };
    };
    auto port = start();
    std::mutex mutex;
    std::map<std::string, int> replies;
    std::vector<std::thread> callers;
    for (int i = 0; i < 60; ++i) {
        callers.emplace_back([&] {
            auto reply = test_support::http_post(port, "/api/tiktok/test", R"({"target":"gift-alert"})");
            std::lock_guard lock(mutex);
            ++replies[status_line(reply) + " " + body_of(reply)];
        });
    }
    auto const busy = std::string(R"(HTTP/1.1 503 Service Unavailable {"error":"busy","ok":false})");
    auto settled = [&] {
        std::lock_guard lock(mutex);
        return waiting.load() == 8 && replies[busy] == 44;
    };
    // Sixty callers connecting at once take their time on a busy machine.
    for (int i = 0; i < 6000 && !settled(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(settled()) << waiting.load() << " waiting, " << fmt::format("{}", replies);

    // Answered while the eight still wait for the test's word: the write never waits for them.
    auto written = test_support::http_exchange(port,
        fmt::format("PUT /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2\r\n\r\n{{}}",
            port),
        60s);
    EXPECT_EQ(status_line(written), "HTTP/1.1 200 OK") << written;
    EXPECT_EQ(waiting.load(), 8);

    release.set_value();
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(replies, (std::map<std::string, int> { { "HTTP/1.1 200 OK {\"ok\":true}", 16 }, { busy, 44 } }))
        << fmt::format("{}", replies);
    EXPECT_TRUE(eventually_idle());
}

TEST_F(SlowPeers, PollsAreAnsweredWhileSixtyClientsDoNotReadALargeFile)
{
    auto port = start();
    auto target = audio_file(16 * 1024 * 1024);
    std::vector<int> stalled;
    for (int i = 0; i < 60; ++i) {
        int fd = connect_to(port, 2048);
        ASSERT_GE(fd, 0);
        send_text(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(poll_times(port, 100), (std::map<std::string, int> { { "HTTP/1.1 200 OK", 100 } }));
    for (int fd : stalled)
        ::close(fd);
    EXPECT_TRUE(eventually_idle());
}

// More idle connections come and go than the server keeps open; they are the ones that
// make room, never the request whose body keeps arriving.
TEST_F(SlowPeers, ASlowBodyCompletesBesideChurningIdleConnections)
{
    options.max_connections = 64;
    auto port = start();
    std::atomic<bool> stop { false };
    std::atomic<int> opened { 0 };
    std::vector<std::thread> churners;
    for (int i = 0; i < 4; ++i) {
        churners.emplace_back([&] {
            std::vector<int> open;
            while (!stop) {
                int fd = connect_to(port);
                if (fd >= 0) {
                    open.push_back(fd);
                    ++opened;
                }
                if (open.size() > 40) {
                    ::close(open.front());
                    open.erase(open.begin());
                }
                std::this_thread::sleep_for(2ms);
            }
            for (int fd : open)
                ::close(fd);
        });
    }
    std::string body = fmt::format(R"({{"blob":"{}"}})", std::string(200 * 1024, 'b'));
    int fd = connect_to(port);
    send_text(fd,
        fmt::format(
            "PUT /api/state?sid=slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", port, body.size()));
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        std::this_thread::sleep_for(100ms);
        send_text(fd, std::string_view(body).substr(at, 16 * 1024));
    }
    auto reply = read_until_closed(fd, 5s);
    ::close(fd);
    auto polls = poll_for(port, 300ms);
    stop = true;
    for (auto& churner : churners)
        churner.join();

    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_GT(opened.load(), 200) << "the churn never filled the server";
    // A poll is a newcomer too: on a busy machine the churn can bring enough connections before
    // its request is read that it is the idle one pushed out, and it hears that the server is
    // busy, as every idle connection does. Nothing else is answered, and the polls go on.
    auto const answered = polls.statuses["HTTP/1.1 200 OK"];
    auto const pushed_out = polls.statuses["HTTP/1.1 503 Service Unavailable"];
    EXPECT_GT(answered, 0);
    EXPECT_EQ(answered + pushed_out, static_cast<int>(polls.latencies_ms.size())) << fmt::format("{}", polls.statuses);
    EXPECT_NE(
        body_of(test_support::http_get(port, "/api/state?sid=slow")).find(std::string(1000, 'b')), std::string::npos);
    EXPECT_TRUE(eventually_idle());
}

// A download is given up on only when it stops moving, however long the whole of it takes.
TEST_F(SlowPeers, ADownloadIsCutWhenItStopsMovingNotWhileItFlows)
{
    options.write_idle_timeout = 500ms;
    auto port = start();
    constexpr std::size_t FILE_BYTES = 8 * 1024 * 1024;

    struct Reader {
        std::string name;
        // The client's receive buffer, and what it takes at each read.
        int receive_buffer;
        std::size_t chunk;
        std::chrono::milliseconds pause;
        std::size_t file_bytes;
    };
    std::vector<Reader> const readers {
        // Buffers of a few loopback segments, so that the window opens as the client reads.
        { "a reader that keeps up", 256 * 1024, 64 * 1024, 10ms, FILE_BYTES },
        // Far less in each idle period than frees a third of the server's send buffer, which
        // it needs before it is writable again: bytes move all along, and the socket stays
        // full for longer than the deadline.
        { "a slow, steady reader", 8 * 1024, 8 * 1024, 5ms, 4 * 1024 * 1024 },
    };
    std::vector<char> buffer(64 * 1024);
    for (auto const& reader : readers) {
        SCOPED_TRACE(reader.name);
        auto target = audio_file(reader.file_bytes);
        int flowing = connect_to(port, reader.receive_buffer);
        send_text(flowing, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
        std::string received;
        auto began = Steady::now();
        while (true) {
            auto got = ::recv(flowing, buffer.data(), std::min(buffer.size(), reader.chunk), 0);
            if (got <= 0)
                break;
            received.append(buffer.data(), static_cast<std::size_t>(got));
            std::this_thread::sleep_for(reader.pause);
        }
        ::close(flowing);
        EXPECT_GT(Steady::now() - began, 2 * options.write_idle_timeout)
            << "the download went faster than it should test";
        EXPECT_EQ(body_of(received).size(), reader.file_bytes);
    }

    auto target = audio_file(FILE_BYTES);
    int stopped = connect_to(port, 256 * 1024);
    send_text(stopped, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
    std::this_thread::sleep_for(100ms);
    ASSERT_GT(::recv(stopped, buffer.data(), buffer.size(), 0), 0);
    // Not read any further: the server gives up within a moment of the idle deadline.
    EXPECT_TRUE(eventually_idle());
    ::close(stopped);
}

TEST_F(SlowPeers, StopClosesEveryConnectionAtOnce)
{
    auto port = start();
    auto target = audio_file(8 * 1024 * 1024);
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(connect_to(port));
    for (int i = 0; i < 5; ++i) {
        clients.push_back(connect_to(port));
        send_text(clients.back(),
            fmt::format("PUT /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 1000\r\n\r\n{{", port));
        clients.push_back(connect_to(port, 2048));
        send_text(clients.back(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
    }
    std::this_thread::sleep_for(200ms);
    auto began = Steady::now();
    server->stop();
    // Far below the 10 s a stop that waited for the download's reader or the half-sent body would
    // take, however busy the machine.
    EXPECT_LT(elapsed_ms(began), 8000.0);
    for (int fd : clients) {
        pollfd watched { fd, POLLIN, 0 };
        // Closed: readable (the end of the stream, or the rest of a reply).
        EXPECT_EQ(::poll(&watched, 1, 8000), 1);
        ::close(fd);
    }
}
