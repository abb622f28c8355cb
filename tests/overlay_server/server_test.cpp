#include "app_context/asset_table.hpp"
#include "common/allocator_settings.hpp"
#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/request_reader.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/server.hpp"
#include "overlay_server/static_assets.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <ostream>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vanto;
using namespace vanto::overlay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vanto {
// Generated from tests/overlay_server/framing_assets by the asset-table generator.
EmbeddedAssetTable framing_asset_table();
}

namespace {

using TempDir = vanto::test_support::TempDir;

using test_support::body_of;
using test_support::connect_to;
using test_support::http_exchange;
using test_support::read_until_closed;
using test_support::send_text;
using test_support::status_line;

std::string repeated(std::string_view text, int times)
{
    std::string joined;
    for (int i = 0; i < times; ++i)
        joined += text;
    return joined;
}

std::string get(std::uint16_t port, std::string const& target, std::string const& extra = {})
{
    return test_support::http_get(port, target, extra);
}

// Long enough for any machine: a wait this long was never going to end.
constexpr auto NEVER_WITHIN = std::chrono::milliseconds(std::chrono::minutes(1));

template<class Predicate> bool eventually(Predicate predicate)
{
    auto const deadline = std::chrono::steady_clock::now() + NEVER_WITHIN;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Who a page's headers let frame it.
enum class Framing {
    Anywhere, // no framing header at all: overlays, which broadcasting software frames
    OnlySelf, // the application's own pages
    SelfAndShellPages, // the dock control center, which the desktop shell's dock window frames
    Other, // any other set of headers
};

// Names in a failure's message instead of numbers.
void PrintTo(Framing framing, std::ostream* out)
{
    constexpr char const* NAMES[] = { "Anywhere", "OnlySelf", "SelfAndShellPages", "Other" };
    *out << NAMES[static_cast<int>(framing)];
}

Framing framing_of(std::string const& reply)
{
    auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    auto count = [&](std::string_view text) {
        std::size_t found = 0;
        for (auto at = head.find(text); at != std::string::npos; at = head.find(text, at + 1))
            ++found;
        return found;
    };
    auto policies = count("\r\nContent-Security-Policy:");
    auto frame_options = count("\r\nX-Frame-Options:");
    if (policies == 0 && frame_options == 0)
        return Framing::Anywhere;
    if (policies == 1 && frame_options == 1 && count("\r\nContent-Security-Policy: frame-ancestors 'self'\r\n") == 1
        && count("\r\nX-Frame-Options: SAMEORIGIN\r\n") == 1)
        return Framing::OnlySelf;
    if (policies == 1 && frame_options == 0
        && count("\r\nContent-Security-Policy: frame-ancestors 'self' vanto://localhost\r\n") == 1)
        return Framing::SelfAndShellPages;
    return Framing::Other;
}

struct ServerFixture : ::testing::Test {
    TempDir dir;
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayServer> server;

    ServerFixture()
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        options.port = 0;
        options.head_timeout = 1500ms;
        options.body_idle_timeout = 300ms;
    }

    std::uint16_t start()
    {
        server = std::make_unique<OverlayServer>(context, options);
        EXPECT_TRUE(server->start());
        return server->port();
    }

    std::size_t active() const { return server->context().state.active_connections->load(); }
};

using Listener = ServerFixture;
using Reading = ServerFixture;
using Connection = ServerFixture;

}

TEST_F(Reading, PartialReadsMakeOneRequest)
{
    auto port = start();
    int fd = connect_to(port);
    send_text(
        fd, fmt::format("PUT /api/overlay/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 29\r\n\r\n", port));
    for (std::string_view piece : { R"({"cfg":"main",)", R"("config":)", "[1,2]}" }) {
        std::this_thread::sleep_for(20ms);
        send_text(fd, piece);
    }
    auto response = read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    auto stored = get(port, "/api/overlay/config?cfg=main");
    EXPECT_NE(body_of(stored).find(R"("config":[1,2])"), std::string::npos);
}

TEST_F(Reading, IncompleteAndOversizedRequestsGetNoReply)
{
    auto port = start();
    // Nothing sent at all.
    int silent = connect_to(port);
    EXPECT_EQ(read_until_closed(silent), "");
    ::close(silent);

    // A body that stops short of its declared length.
    int short_body = connect_to(port);
    send_text(short_body,
        fmt::format(
            "POST /api/tiktok/test HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\n12345678", port));
    EXPECT_EQ(read_until_closed(short_body), "");
    ::close(short_body);

    // A client that trickles its head one byte at a time is cut off at the head's deadline.
    int trickle = connect_to(port);
    std::string received;
    for (int i = 0; i < 40 && received.empty(); ++i) {
        send_text(trickle, "G");
        std::this_thread::sleep_for(100ms);
        char buffer[16];
        auto got = ::recv(trickle, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            break;
        if (got > 0)
            received.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, "");
    EXPECT_EQ(read_until_closed(trickle), "");
    ::close(trickle);

    // More than 64 KiB without the end of the head: refused as too large, with a reply the
    // client can read rather than a reset.
    int huge = connect_to(port);
    send_text(huge, std::string(MAX_HEAD_BYTES + 1024, 'a'));
    EXPECT_EQ(status_line(read_until_closed(huge)), "HTTP/1.1 431 Request Header Fields Too Large");
    ::close(huge);

    EXPECT_TRUE(eventually([&] { return active() == 0; }));
    auto runtime = get(port, "/api/runtime/clients");
    EXPECT_NE(body_of(runtime).find(R"("clientCount":0)"), std::string::npos) << runtime;
}

TEST_F(Reading, LargeRequestCompletedInTheLastChunkIsAccepted)
{
    auto port = start();
    std::string value(MAX_REQUEST_BYTES - 200, 'x');
    auto body = R"({"cfg":"big","config":")" + value + "\"}";
    auto response = http_exchange(port,
        fmt::format("PUT /api/overlay/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", port,
            body.size(), body));
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
}

// Holds the answers of a route until opened, so that connections stay in the answering stage.
struct AnswerGate {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;

    void pass()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }

    void open_now()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

    int waiting_now()
    {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

TEST_F(Listener, BusyReplyWhenEverySlotIsAnswering)
{
    AnswerGate gate;
    context.services.songs.get_youtube_queue_state = [&]() -> JsonResult {
        gate.pass();
        return Json { { "queue", Json::array() } };
    };
    auto port = start();
    // 48 connections whose requests are being answered: none of them may be cut to make room.
    std::vector<int> answering;
    for (int i = 0; i < 48; ++i) {
        answering.push_back(connect_to(port));
        send_text(answering.back(), fmt::format("GET /api/youtube/queue HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    }
    ASSERT_TRUE(eventually([&] { return gate.waiting_now() == 48; }));
    ASSERT_EQ(active(), 48u);

    int refused = connect_to(port);
    send_text(refused, fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    EXPECT_EQ(read_until_closed(refused),
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Length: 31\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Headers: content-type,range\r\n"
        "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "\r\n"
        "{\"error\":\"overlay-server-busy\"}");
    ::close(refused);
    EXPECT_EQ(active(), 48u);

    // Once they are answered, the next connection is served normally.
    gate.open_now();
    for (int fd : answering) {
        EXPECT_EQ(status_line(read_until_closed(fd)), "HTTP/1.1 200 OK");
        ::close(fd);
    }
    ASSERT_TRUE(eventually([&] { return active() == 0; }));
    EXPECT_EQ(status_line(get(port, "/api/state")), "HTTP/1.1 200 OK");
}

TEST_F(Listener, ANewcomerTakesThePlaceOfAnIdleConnection)
{
    options.max_connections = 48;
    // No deadline ends a connection here, however busy the machine: a busy reply on one is its
    // eviction's, since a deadline closes without a reply.
    options.head_timeout = NEVER_WITHIN;
    options.body_idle_timeout = NEVER_WITHIN;
    options.idle_after = 0ms;
    auto port = start();
    auto const state_read = [&] { return test_support::http_get(port, "/api/state", {}, NEVER_WITHIN); };
    // 48 connections that have sent nothing, opened one after another, and one that has sent
    // part of its request: its head, whose body the server has said it waits for.
    constexpr std::string_view body = R"({"cfg":"main","config":[1]})";
    std::vector<int> idle;
    for (int i = 0; i < 48; ++i) {
        idle.push_back(connect_to(port));
        if (i == 1) {
            send_text(idle.back(),
                fmt::format("PUT /api/overlay/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nExpect: 100-continue\r\n"
                            "Content-Length: {}\r\n\r\n",
                    port, body.size()));
            std::string told;
            char byte = 0;
            while (!told.ends_with("\r\n\r\n") && ::recv(idle.back(), &byte, 1, 0) == 1)
                told += byte;
            ASSERT_EQ(told, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        ASSERT_TRUE(eventually([&] { return active() == idle.size(); }));
    }

    // Served, not refused: the oldest idle connection gave up its slot. Its request may still
    // be on its way, so it hears that the server is busy, never a bare close; as it sends nothing,
    // without a body.
    auto const evicted_idle = [](int fd) {
        auto reply = read_until_closed(fd, NEVER_WITHIN);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Service Unavailable") << reply;
        EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_EQ(body_of(reply), "");
    };
    EXPECT_EQ(status_line(state_read()), "HTTP/1.1 200 OK");
    evicted_idle(idle[0]);
    // Once another fills the place the first newcomer gave back, the next newcomer takes the
    // next oldest that has sent nothing, not the one waiting for its body. The place is given
    // back before another takes it, so that the two newcomers cannot both take one by eviction.
    ASSERT_TRUE(eventually([&] { return active() == 47; })) << active();
    idle.push_back(connect_to(port));
    ASSERT_TRUE(eventually([&] { return active() == 48; })) << active();
    EXPECT_EQ(status_line(state_read()), "HTTP/1.1 200 OK");
    evicted_idle(idle[2]);
    EXPECT_LE(active(), 48u);
    send_text(idle[1], body);
    EXPECT_EQ(status_line(read_until_closed(idle[1], NEVER_WITHIN)), "HTTP/1.1 200 OK");

    // The younger ones kept their places and are answered when their request comes.
    for (std::size_t i = 3; i < idle.size(); i += 15) {
        send_text(idle[i], fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
        EXPECT_EQ(status_line(read_until_closed(idle[i], NEVER_WITHIN)), "HTTP/1.1 200 OK") << i;
    }
    for (int fd : idle)
        ::close(fd);
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
}

// A body that keeps coming is read however long it takes; one that stops is given up on at
// the idle deadline, without a reply.
TEST_F(Listener, ABodyIsCutOnlyWhenItStalls)
{
    // Fifteen times the bytes' pace: a sender kept from its core that long on a busy machine
    // is a stall too.
    options.body_idle_timeout = 3s;
    auto port = start();
    int fd = connect_to(port);
    send_text(
        fd, fmt::format("PUT /api/state?sid=slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n", port));
    // One body byte every 200 ms for four seconds, past the idle deadline in total.
    auto readable = [&] {
        pollfd watched { fd, POLLIN, 0 };
        return ::poll(&watched, 1, 0) > 0;
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1) << i;
        std::this_thread::sleep_for(200ms);
        ASSERT_FALSE(readable()) << "cut while the body kept coming, after byte " << i;
    }
    // Closed without a reply, before the read's own limit.
    auto stalled = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(fd, 60s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, 60s);
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
}

// Clients that trickle their head or their body a byte at a time and reconnect as soon as
// they are cut, more of them than there are slots, while another client polls.
TEST_F(Listener, PollsAreAnsweredBesideSixtyTricklingClients)
{
    options.head_timeout = 3s;
    options.body_idle_timeout = 3s;
    auto port = start();
    std::atomic<bool> stop { false };
    std::atomic<int> connections_made { 0 };
    auto trickle = [&](bool trickles_body) {
        auto head = fmt::format(
            "PUT /api/state?sid=trickle HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 4000\r\n\r\n", port);
        while (!stop) {
            int fd = connect_to(port);
            if (fd < 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            ++connections_made;
            std::string pending = trickles_body ? std::string(4000, 'x') : head;
            if (trickles_body)
                send_text(fd, head);
            for (char byte : pending) {
                if (stop || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(100ms);
                char sink[64];
                auto got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    break;
            }
            ::close(fd);
        }
    };
    std::vector<std::thread> tricklers;
    for (int i = 0; i < 60; ++i)
        tricklers.emplace_back(trickle, i % 2 == 0);
    std::this_thread::sleep_for(500ms);

    std::vector<double> latencies_ms;
    std::map<std::string, int> statuses;
    auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 20s) {
        auto sent = std::chrono::steady_clock::now();
        auto reply = get(port, "/api/tiktok/status");
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        ++statuses[reply.empty() ? "no reply" : status_line(reply)];
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto& thread : tricklers)
        thread.join();

    ASSERT_GT(latencies_ms.size(), 100u);
    EXPECT_EQ(statuses, (std::map<std::string, int> { { "HTTP/1.1 200 OK", static_cast<int>(latencies_ms.size()) } }));
    std::ranges::sort(latencies_ms);
    EXPECT_LT(latencies_ms[latencies_ms.size() * 99 / 100], 1000.0);
    // The head tricklers were cut at the head deadline and came back many times over.
    EXPECT_GT(connections_made.load(), 120);
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
}

TEST_F(Listener, TricklingClientsAreCutAtTheHeadDeadline)
{
    options.max_connections = 48;
    options.head_timeout = 3s;
    auto port = start();
    auto began = std::chrono::steady_clock::now();
    // 48 clients that send their head one byte every 400 ms: each read comes well within
    // the read time-out, so only the head's own deadline cuts them.
    std::vector<int> trickling;
    for (int i = 0; i < 48; ++i)
        trickling.push_back(connect_to(port));
    ASSERT_TRUE(eventually([&] { return active() == 48; }));
    std::atomic<bool> stop_trickling { false };
    std::thread trickler([&] {
        while (!stop_trickling) {
            for (int fd : trickling)
                ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(400ms);
        }
    });

    // A page that polls, retrying after a busy reply, as overlay pages do.
    std::string answered;
    std::chrono::steady_clock::time_point answered_at;
    while (std::chrono::steady_clock::now() - began < 8s) {
        auto reply = get(port, "/api/tiktok/status");
        if (reply.starts_with("HTTP/1.1 200")) {
            answered = reply;
            answered_at = std::chrono::steady_clock::now();
            break;
        }
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply.substr(0, 60);
        std::this_thread::sleep_for(50ms);
    }
    stop_trickling = true;
    trickler.join();
    ASSERT_FALSE(answered.empty());
    // Answered within a second of the head deadline, not after the whole request's.
    EXPECT_LT(answered_at - began, 4s);
    // Cut at the head deadline without a reply; one whose first byte came just as a poll
    // took its place (it had sent nothing for a moment since its accept) heard it was busy.
    for (int fd : trickling) {
        auto reply = read_until_closed(fd);
        EXPECT_TRUE(reply.empty() || status_line(reply) == "HTTP/1.1 503 Service Unavailable") << reply;
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
}

TEST_F(Listener, ABodyIsNotHeldToTheHeadDeadline)
{
    options.head_timeout = 1s;
    options.body_idle_timeout = 2s;
    auto port = start();
    int fd = connect_to(port);
    std::string body = R"({"cfg":"slow","config":7})";
    send_text(fd,
        fmt::format(
            "PUT /api/overlay/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", port, body.size()));
    // The body takes longer than the head's deadline to arrive, in pieces.
    for (std::size_t offset = 0; offset < body.size(); offset += 9) {
        std::this_thread::sleep_for(500ms);
        send_text(fd, body.substr(offset, 9));
    }
    EXPECT_EQ(status_line(read_until_closed(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
}

TEST_F(Listener, AForeignHostIsRefusedBeforeItsBodyArrives)
{
    options.body_idle_timeout = 5s;
    auto port = start();
    int fd = connect_to(port);
    send_text(fd, "PUT /api/state HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 100000\r\n\r\n{");
    auto began = std::chrono::steady_clock::now();
    auto reply = read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(Reading, RefusesWhatHttp11Refuses)
{
    options.head_timeout = 5s;
    options.body_idle_timeout = 5s;
    auto port = start();
    auto host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    struct Case {
        std::string name;
        std::string request;
        std::string status;
        std::string body;
    };
    auto const bad = std::string(R"({"error":"bad-request","ok":false})");
    auto const too_large = std::string(R"({"error":"request-too-large","ok":false})");
    auto const put = [&](std::string const& sid, std::string const& headers, std::string const& body = R"({"hit":1})") {
        return fmt::format("PUT /api/state?sid={} HTTP/1.1\r\n{}\r\n{}", sid, headers, body);
    };
    std::vector<Case> const cases {
        { "foreign then local Host", put("c1", "Host: attacker.example\r\n" + host + "Content-Length: 9\r\n"),
            "HTTP/1.1 400 Bad Request", bad },
        { "two local Hosts", put("c2", host + host + "Content-Length: 9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "two equal lengths", put("c3", host + "Content-Length: 9\r\nContent-Length: 9\r\n"),
            "HTTP/1.1 400 Bad Request", bad },
        { "two different lengths", put("c4", host + "Content-Length: 9\r\ncontent-length: 3\r\n"),
            "HTTP/1.1 400 Bad Request", bad },
        { "negative length", put("c5", host + "Content-Length: -9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "signed length", put("c6", host + "Content-Length: +9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "length that is not a number", put("c7", host + "Content-Length: 9abc\r\n"), "HTTP/1.1 400 Bad Request",
            bad },
        { "length past 64 bits", put("c8", host + "Content-Length: 99999999999999999999999\r\n"),
            "HTTP/1.1 400 Bad Request", bad },
        { "chunked body", put("c9", host + "Transfer-Encoding: chunked\r\n", "9\r\n{\"hit\":1}\r\n0\r\n\r\n"),
            "HTTP/1.1 400 Bad Request", bad },
        { "any transfer coding", put("c10", host + "Content-Length: 9\r\nTransfer-Encoding: identity\r\n"),
            "HTTP/1.1 400 Bad Request", bad },
        { "absolute target of another host",
            fmt::format(
                "PUT http://attacker.example/api/state?sid=c11 HTTP/1.1\r\n{}Content-Length: 9\r\n\r\n{{\"hit\":1}}",
                host),
            "HTTP/1.1 400 Bad Request", bad },
        { "absolute target of another port",
            fmt::format(
                "PUT http://127.0.0.1:1/api/state?sid=c12 HTTP/1.1\r\n{}Content-Length: 9\r\n\r\n{{\"hit\":1}}", host),
            "HTTP/1.1 400 Bad Request", bad },
        { "bare line feeds",
            fmt::format(
                "PUT /api/state?sid=c13 HTTP/1.1\nHost: 127.0.0.1:{}\nContent-Length: 9\n\n{{\"hit\":1}}", port),
            "HTTP/1.1 400 Bad Request", bad },
        { "one bare line feed",
            fmt::format("PUT /api/state?sid=c14 HTTP/1.1\r\nX-A: 1\n{}Content-Length: 9\r\n\r\n{{\"hit\":1}}", host),
            "HTTP/1.1 400 Bad Request", bad },
        { "no target", "PUT\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", bad },
        { "declared body past 2 MiB", put("c15", host + fmt::format("Content-Length: {}\r\n", MAX_REQUEST_BYTES)),
            "HTTP/1.1 413 Payload Too Large", too_large },
        { "head past 64 KiB", "GET /api/state HTTP/1.1\r\n" + host + "X-Fill: " + std::string(MAX_HEAD_BYTES, 'a'),
            "HTTP/1.1 431 Request Header Fields Too Large", too_large },
        // Shapes that a proxy in front and this server could read as different requests.
        { "body past a zero length", put("c18", host + "Content-Length: 0\r\n"), "HTTP/1.1 400 Bad Request",
            R"({"error":"invalid-json-body","ok":false})" },
        { "folded length", put("c19", host + "X-A: b\r\n Content-Length: 9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "space before a colon", put("c20", host + "Content-Length : 9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "Host with a space before its colon",
            put("c21", fmt::format("Host : 127.0.0.1:{}\r\nContent-Length: 9\r\n", port)), "HTTP/1.1 400 Bad Request",
            bad },
        { "name with a parenthesis", put("c22", host + "X(A): 1\r\nContent-Length: 9\r\n"), "HTTP/1.1 400 Bad Request",
            bad },
        { "empty name", put("c23", host + ": 1\r\nContent-Length: 9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "bare carriage return", put("c24", host + "X-A: 1\r2\r\nContent-Length: 9\r\n"), "HTTP/1.1 400 Bad Request",
            bad },
        { "vertical tab before a length", put("c25", host + "Content-Length: \v9\r\n"), "HTTP/1.1 400 Bad Request",
            bad },
        { "tab separators",
            fmt::format("PUT\t/api/state?sid=c26\tHTTP/1.1\r\n{}Content-Length: 9\r\n\r\n{{\"hit\":1}}", host),
            "HTTP/1.1 400 Bad Request", bad },
        { "HTTP/9.9", fmt::format("PUT /api/state?sid=c27 HTTP/9.9\r\n{}Content-Length: 9\r\n\r\n{{\"hit\":1}}", host),
            "HTTP/1.1 400 Bad Request", bad },
        { "four tokens",
            fmt::format("PUT /api/state?sid=c28 HTTP/1.1 x\r\n{}Content-Length: 9\r\n\r\n{{\"hit\":1}}", host),
            "HTTP/1.1 400 Bad Request", bad },
        { "a foreign Origin, then the program's own",
            put("c29",
                host
                    + fmt::format(
                        "Origin: https://evil.example\r\nOrigin: http://127.0.0.1:{}\r\nContent-Length: 9\r\n", port)),
            "HTTP/1.1 400 Bad Request", bad },
        { "asterisk", "GET * HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", bad },
        { "HTTP/2 preface", "PRI * HTTP/2.0\r\n" + host + "\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request", bad },
        { "too many header fields", put("c30", host + repeated("X-A: 1\r\n", 200) + "Content-Length: 9\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large", too_large },
        { "a list of equal lengths", put("c31", host + "Content-Length: 9, 9\r\n"), "HTTP/1.1 400 Bad Request", bad },
        { "a list of lengths without a space", put("c32", host + "Content-Length: 9,9\r\n"), "HTTP/1.1 400 Bad Request",
            bad },
        { "header volume", "GET /api/state HTTP/1.1\r\n" + host + repeated("X-A: 1\r\n", 20000) + "\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large", too_large },
        // What HTTP/1.1 allows still passes.
        { "plain request", put("c16", host + "Content-Length: 9\r\n"), "HTTP/1.1 200 OK", "" },
        { "absolute target of this server",
            fmt::format(
                "PUT http://localhost:{0}/api/state?sid=c17 HTTP/1.1\r\n{1}Content-Length: 9\r\n\r\n{{\"hit\":1}}",
                port, host),
            "HTTP/1.1 200 OK", "" },
    };
    for (auto const& c : cases) {
        int fd = connect_to(port);
        auto began = std::chrono::steady_clock::now();
        send_text(fd, c.request);
        auto reply = read_until_closed(fd, 8s);
        auto took = std::chrono::steady_clock::now() - began;
        ::close(fd);
        EXPECT_EQ(status_line(reply), c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(reply), c.body) << c.name;
        }
        // Answered and closed at once, not after a read time-out.
        EXPECT_LT(took, 3s) << c.name;
    }
    // Only the two allowed requests reached the route.
    for (int i = 1; i <= 32; ++i) {
        bool stored = body_of(get(port, fmt::format("/api/state?sid=c{}", i))).find(R"("hit":1)") != std::string::npos;
        EXPECT_EQ(stored, i == 16 || i == 17) << "c" << i;
    }
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
}

TEST_F(Listener, BindFailureIsLoggedAndReported)
{
    auto port = start();
    auto second_context = context;
    OverlayOwnState second_state;
    second_context.state = second_state.refs();
    auto second_options = options;
    second_options.port = port;
    OverlayServer second(second_context, second_options);
    auto started = second.start();
    ASSERT_FALSE(started);
    auto status = get_local_domain_status_body(second.context());
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["lastError"], started.error().text());
    std::ifstream log(dir.path() / "overlay-server.log");
    std::string lines(std::istreambuf_iterator<char>(log), {});
    EXPECT_NE(lines.find(" starting overlay server\n"), std::string::npos);
    EXPECT_NE(lines.find(fmt::format(" listening on 127.0.0.1:{}\n", port)), std::string::npos);
    EXPECT_NE(lines.find(" bind failed: " + started.error().text() + "\n"), std::string::npos);
    EXPECT_EQ(get_local_domain_status_body(server->context())["active"], true);
}

// The listening sockets of this process on `port`, found by their bound address.
std::vector<int> listening_sockets_on(std::uint16_t port)
{
    std::vector<int> found;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in bound {};
        socklen_t bound_length = sizeof bound;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 && bound.sin_family == AF_INET
            && ntohs(bound.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

// A listener that fails for good (shut down under the server here) stops only its own loop:
// the server counts as running, and says it is not, only once every listener has failed.
TEST_F(Listener, OneListenerFailingLeavesTheOthersAccepting)
{
    auto port = start();
    auto listeners = listening_sockets_on(port);
    ASSERT_GE(listeners.size(), 2u);
    ::shutdown(listeners.front(), SHUT_RDWR);
    auto log_text = [&] {
        std::ifstream log(dir.path() / "overlay-server.log");
        return std::string(std::istreambuf_iterator<char>(log), {});
    };
    ASSERT_TRUE(eventually([&] { return log_text().find(" incoming failed: ") != std::string::npos; }));
    EXPECT_EQ(get_local_domain_status_body(server->context())["active"], true);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(status_line(get(port, "/api/state")), "HTTP/1.1 200 OK") << i;

    for (int fd : listeners)
        ::shutdown(fd, SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return get_local_domain_status_body(server->context())["active"] == false; }));
}

TEST_F(Listener, RestartsOnThePortItJustServed)
{
    // Every reply leaves the server's side of the connection in TIME_WAIT; a relaunch while
    // broadcasting software keeps polling must still get the port.
    auto port = start();
    ASSERT_FALSE(body_of(get(port, "/")).empty());
    server->stop();
    server.reset();

    options.port = port;
    auto restarted = start();
    EXPECT_EQ(restarted, port);
    EXPECT_FALSE(body_of(get(port, "/")).empty());
}

// Descriptors can run out before the connection bound is reached (a low limit, files and
// children beside the connections). A newcomer is then still answered at once: with the busy
// reply when no connection is idle, else in the place of an idle one; never left waiting in
// the listen queue.
TEST_F(Listener, ANewcomerIsAnsweredAtOnceWhenDescriptorsRunOut)
{
    // A connection that has sent nothing is idle at once here.
    options.idle_after = 0ms;
    // Every loop holds its spare descriptor once start() has returned.
    std::uint16_t port = 0;
    rlimit original {};
    getrlimit(RLIMIT_NOFILE, &original);
    std::vector<int> fillers;
    auto exhaust = [&] {
        rlimit tight = original;
        tight.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &tight);
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers.push_back(fd);
        }
    };
    auto restore = [&] {
        for (int fd : fillers)
            ::close(fd);
        fillers.clear();
        setrlimit(RLIMIT_NOFILE, &original);
    };
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request;
    // A server whose loops each hold their spare: one spent on a refusal is taken again only
    // at that loop's next accept.
    auto start_afresh = [&] {
        port = start();
        address.sin_port = htons(port);
        request = fmt::format("GET /api/automation/hotkey-events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    };
    auto exchange_without_descriptors = [&](int client, std::string const& sent) {
        exhaust();
        auto began = std::chrono::steady_clock::now();
        std::string reply;
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            send_text(client, sent);
            reply = read_until_closed(client, 5s);
        }
        auto took = std::chrono::steady_clock::now() - began;
        restore();
        ::close(client);
        EXPECT_LT(took, 2s);
        return reply;
    };

    // Refused at once, by what the request has told of its method by then: a reply that
    // leaves before the request's first bytes have come carries no body (Content-Length: 0),
    // right whatever request then comes, so a HEAD never sees one.
    struct Refused {
        std::string name;
        std::string sent;
        std::vector<std::string> bodies; // either, as the reply left before or after the request came
    };
    std::vector<Refused> const refusals {
        { "a GET", "GET", { R"({"error":"overlay-server-busy"})", "" } },
        { "a HEAD", "HEAD", { "" } },
        { "nothing sent", "", { "" } },
    };
    for (auto c : refusals) {
        start_afresh();
        if (!c.sent.empty())
            c.sent += request.substr(3);
        auto refused = exchange_without_descriptors(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), c.sent);
        EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable") << c.name;
        auto body = body_of(refused);
        EXPECT_TRUE(std::ranges::find(c.bodies, body) != c.bodies.end()) << c.name << ": " << refused;
        // Bodiless to anything but a HEAD only when it says so.
        if (body.empty() && !c.sent.starts_with("HEAD")) {
            EXPECT_NE(refused.find("Content-Length: 0\r\n"), std::string::npos) << c.name << ": " << refused;
        }
    }

    start_afresh();
    int idle = connect_to(port);
    ASSERT_TRUE(eventually([&] { return active() == 1; }));
    auto served = exchange_without_descriptors(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), request);
    EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
    // Evicted having sent nothing: busy, without a body, as a newcomer refused at once is.
    auto evicted = read_until_closed(idle, 5s);
    EXPECT_EQ(status_line(evicted), "HTTP/1.1 503 Service Unavailable") << evicted;
    EXPECT_EQ(body_of(evicted), "");
    ::close(idle);

    EXPECT_TRUE(eventually([&] { return active() == 0; }));
    EXPECT_EQ(get_local_domain_status_body(server->context())["active"], true);
    EXPECT_EQ(status_line(get(port, "/api/automation/hotkey-events")), "HTTP/1.1 200 OK");
}

TEST_F(Connection, HostAndOriginGate)
{
    auto port = start();
    auto refused = fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Length: 41\r\n");
    auto rebinding
        = http_exchange(port, fmt::format("GET /api/state HTTP/1.1\r\nHost: attacker.example:{}\r\n\r\n", port));
    EXPECT_TRUE(rebinding.starts_with(refused)) << rebinding;
    EXPECT_EQ(body_of(rebinding), R"({"error":"origin-not-allowed","ok":false})");
    auto foreign = http_exchange(port,
        fmt::format("POST /api/tiktok/connect HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: "
                    "https://evil.example\r\nContent-Length: 2\r\n\r\n{{}}",
            port));
    EXPECT_TRUE(foreign.starts_with(refused));
    auto sandboxed = get(port, "/api/tiktok/messages?since=0", "Origin: null\r\n");
    EXPECT_EQ(status_line(sandboxed), "HTTP/1.1 200 OK");
    auto own = get(port, "/api/state", fmt::format("Origin: http://localhost:{}\r\n", port));
    EXPECT_EQ(status_line(own), "HTTP/1.1 200 OK");
}

// Another site's <audio> names a LAN address to the sound proxy: refused before anything is
// downloaded, while the shell's pages and the server's own pages still have any address fetched.
TEST_F(Connection, AnotherSitesPageCannotMakeTheProxyFetch)
{
    std::atomic<int> downloads = 0;
    context.services.cloud.download_notif_sound = [&](std::string const&) -> Result<DownloadedSound> {
        ++downloads;
        return DownloadedSound { "audio/wav", "RIFF" };
    };
    auto port = start();
    std::string const target = "/api/notif-sound/proxy?url=http://192.168.1.20/ding.wav";
    auto refused = get(port, target, "Sec-Fetch-Site: cross-site\r\n");
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(refused), R"({"error":"cross-site-request","ok":false})");
    EXPECT_EQ(downloads.load(), 0);
    auto shell_page = get(port, target, "Sec-Fetch-Site: cross-site\r\nOrigin: vanto://localhost\r\n");
    EXPECT_EQ(status_line(shell_page), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(get(port, target, "Sec-Fetch-Site: same-origin\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(downloads.load(), 2);
}

TEST_F(Connection, HeadGetsTheHeadOnly)
{
    // Polls answered from the shared reply, as in the program.
    context.services.live.poll_version = [] { return std::optional<PollVersion>(PollVersion {}); };
    context.services.cloud.serve_package_page = [](OverlayRequest const&) -> std::optional<OverlayResponse> {
        OverlayResponse page;
        page.content_type = "text/html; charset=utf-8";
        page.extra_headers.emplace_back("Content-Security-Policy", "default-src 'none'");
        page.body = "<p>package</p>";
        page.reason = "OK";
        return page;
    };
    auto port = start();
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "/", "HTTP/1.1 200 OK" },
        { "/overlay/chat", "HTTP/1.1 200 OK" },
        { "/api/state", "HTTP/1.1 200 OK" },
        { "/api/tiktok/status", "HTTP/1.1 200 OK" },
        { "/api/tiktok/messages?since=0", "HTTP/1.1 200 OK" },
        { "/api/youtube/queue", "HTTP/1.1 200 OK" },
        { "/overlay/package/neon", "HTTP/1.1 200 OK" },
        { "/api/no-such-route", "HTTP/1.1 404 Not Found" },
    };
    for (auto [target, status] : cases) {
        // HEAD first: a poll's shared reply is then the one HEAD built.
        auto head = http_exchange(port, fmt::format("HEAD {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
        auto full = get(port, std::string(target));
        auto body = body_of(full);
        EXPECT_EQ(status_line(head), status) << target;
        ASSERT_FALSE(body.empty()) << target;
        EXPECT_EQ(head, full.substr(0, full.size() - body.size())) << target;
        EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos) << target;
    }
}

// A HEAD request that is refused gets the refusal's head alone, on every way a request is
// refused: by the reader, by the gate, and as busy whether or not its request was read.
TEST_F(Connection, HeadRefusalsCarryNoBody)
{
    options.max_connections = 1;
    options.head_timeout = 20s;
    auto port = start();
    auto host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    struct Case {
        std::string name;
        std::string request;
        std::string status;
    };
    std::vector<Case> const cases {
        { "a body past the request size", "HEAD /api/state HTTP/1.1\r\n" + host + "Content-Length: 3000000\r\n\r\n",
            "HTTP/1.1 413 Payload Too Large" },
        { "a malformed field", "HEAD /api/state HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "a foreign Origin", "HEAD /api/state HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n",
            "HTTP/1.1 403 Forbidden" },
    };
    for (auto const& c : cases) {
        auto reply = http_exchange(port, c.request);
        EXPECT_EQ(status_line(reply), c.status) << c.name;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << c.name << ": " << reply;
        EXPECT_NE(reply.find("Content-Length: "), std::string::npos) << c.name;
    }
    // The one place is held by a request still arriving: newcomers are refused unread, and
    // the busy reply waits for their first bytes to tell whether they ask for a HEAD; one
    // whose bytes have not told within the wait gets it without a body, right for any method.
    int holder = connect_to(port);
    send_text(holder, "GET /api/st");
    ASSERT_TRUE(eventually([&] { return active() == 1; }));
    auto const busy_head = [](std::size_t length) {
        return fmt::format("HTTP/1.1 503 Service Unavailable\r\n"
                           "Content-Length: {}\r\n"
                           "Content-Type: application/json; charset=utf-8\r\n"
                           "Access-Control-Allow-Origin: *\r\n"
                           "Access-Control-Allow-Headers: content-type,range\r\n"
                           "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
                           "Cache-Control: no-store\r\n"
                           "Connection: close\r\n"
                           "\r\n",
            length);
    };
    struct Busy {
        std::string name;
        std::vector<std::string> pieces; // sent 20 ms apart
        std::string reply;
    };
    std::vector<Busy> const busy_cases {
        { "sent whole", { "HEAD /api/state HTTP/1.1\r\n" + host + "\r\n" }, busy_head(31) },
        { "sent in pieces", { "HE", "AD /api/state HTTP/1.1\r\n" + host + "\r\n" }, busy_head(31) },
        { "nothing sent within the wait", {}, busy_head(0) },
    };
    for (auto const& c : busy_cases) {
        int fd = connect_to(port);
        for (auto const& piece : c.pieces) {
            if (&piece != &c.pieces.front())
                std::this_thread::sleep_for(20ms);
            send_text(fd, piece);
        }
        EXPECT_EQ(read_until_closed(fd), c.reply) << c.name;
        ::close(fd);
    }
    ::close(holder);
}

TEST_F(Connection, FailedApiOperationsAnswerJson)
{
    context.services.live.get_tiktok_status = []() -> JsonResult { return fail_message("TikTok state lock failed."); };
    context.services.songs.get_youtube_queue_state = []() -> JsonResult { throw std::runtime_error("boom"); };
    auto port = start();
    auto failed = get(port, "/api/tiktok/status");
    EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(failed), R"({"error":"TikTok state lock failed.","ok":false})");
    EXPECT_EQ(status_line(get(port, "/api/youtube/queue")), "HTTP/1.1 500 Internal Server Error");
    auto missing = get(port, "/api/youtube/audio/none.mp3");
    EXPECT_EQ(status_line(missing), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(missing),
        R"({"error":"asset-not-found","path":"/api/youtube/audio/none.mp3","target":"/api/youtube/audio/none.mp3"})");
    auto page = get(port, "/overlay/chat");
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
}

// An operation that throws answers like a failed one, but what the exception says (it may
// quote a secret or the input it choked on) reaches neither the reply nor the log; the log
// says which request failed and what was thrown.
TEST_F(Connection, AThrownOperationAnswersTheFixed500AndIsLogged)
{
    struct Case {
        char const* name;
        std::function<void()> thrower;
        char const* logged;
    };
    std::vector<Case> const cases {
        { "standard", [] { throw std::runtime_error("gsk_secret_key"); },
            "GET /api/youtube/queue failed: std::runtime_error thrown" },
        { "not a standard exception", [] { throw 42; }, "GET /api/youtube/queue failed: int thrown" },
    };
    std::mutex log_mutex;
    std::vector<std::string> logged;
    context.services.append_log_line = [&](std::string const& line) {
        std::lock_guard lock(log_mutex);
        logged.push_back(line);
    };
    std::function<void()> const* thrower = nullptr;
    context.services.songs.get_youtube_queue_state = [&]() -> JsonResult {
        (*thrower)();
        return Json::object();
    };
    auto port = start();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        thrower = &row.thrower;
        {
            std::lock_guard lock(log_mutex);
            logged.clear();
        }
        auto reply = get(port, "/api/youtube/queue");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(body_of(reply), R"({"error":"internal-error","ok":false})");
        std::lock_guard lock(log_mutex);
        EXPECT_NE(std::ranges::find(logged, row.logged), logged.end()) << fmt::format("{}", fmt::join(logged, "\n"));
        for (auto const& line : logged)
            EXPECT_EQ(line.find("gsk_secret_key"), std::string::npos) << line;
    }
}

// An operation that runs out of memory is no failed operation: its request is answered
// busy, a kept poll's reply too, and the next request builds the reply again.
TEST_F(Connection, AnOperationOutOfMemoryAnswersBusyAndTheNextBuildsAgain)
{
    std::mutex log_mutex;
    std::vector<std::string> logged;
    context.services.append_log_line = [&](std::string const& line) {
        std::lock_guard lock(log_mutex);
        logged.push_back(line);
    };
    context.services.live.poll_version = [] { return std::optional<PollVersion>(PollVersion {}); };
    std::atomic<bool> out_of_memory { true };
    context.services.live.get_tiktok_status = [&]() -> JsonResult {
        if (out_of_memory.exchange(false))
            throw std::bad_alloc();
        return Json { { "isConnected", false } };
    };
    auto port = start();
    auto busy = get(port, "/api/tiktok/status");
    EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(busy), R"({"error":"overlay-server-busy"})");
    {
        std::lock_guard lock(log_mutex);
        EXPECT_NE(std::ranges::find(logged, "GET /api/tiktok/status failed: out of memory"), logged.end())
            << fmt::format("{}", fmt::join(logged, "\n"));
    }
    auto next = get(port, "/api/tiktok/status");
    EXPECT_EQ(status_line(next), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(next), R"({"isConnected":false})");
}

// The memory held back for allocation failures, when the end of the last failure finds no room
// to map it again (the address space still short), comes back with the next connection the
// server takes once there is room. In a copy of this test (a death test): the address-space
// limit and the allocator's handler hold for the whole process.
TEST_F(Connection, TheAllocationReserveComesBackWithTheNextConnectionWhenTheFailureEndedShort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit leaves the sanitizer's own mappings no room";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const run = [this] {
        keep_reserve_for_allocation_failures();
        rlimit roomy {};
        if (::getrlimit(RLIMIT_AS, &roomy) != 0)
            std::_Exit(3);
        std::atomic<bool> fail_next { true };
        context.services.live.get_tiktok_status = [&]() -> JsonResult {
            if (fail_next.exchange(false)) {
                // Once the failure has given the reserve (4 MB) up, 2 MB are left: too few to map
                // it again as the failure ends.
                std::ifstream statm("/proc/self/statm");
                std::uint64_t pages = 0;
                statm >> pages;
                auto const mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
                rlimit const short_of_room { mapped - 2 * 1024 * 1024, roomy.rlim_max };
                if (pages == 0 || ::setrlimit(RLIMIT_AS, &short_of_room) != 0)
                    std::_Exit(4);
                // What the allocator does when an allocation fails: gives the reserve up, throws.
                std::get_new_handler()();
            }
            return Json { { "isConnected", false } };
        };
        auto port = start();
        auto busy = get(port, "/api/tiktok/status");
        bool const gone = !allocation_reserve_held();
        if (::setrlimit(RLIMIT_AS, &roomy) != 0)
            std::_Exit(5);
        bool const held_before_the_next = allocation_reserve_held();
        auto next = get(port, "/api/tiktok/status");
        bool const back = allocation_reserve_held();
        std::fprintf(stderr, "failure answered %s, reserve gone %d, held before the next %d, back after it %d\n",
            status_line(busy).c_str(), gone, held_before_the_next, back);
        bool const answered
            = status_line(busy) == "HTTP/1.1 503 Service Unavailable" && status_line(next) == "HTTP/1.1 200 OK";
        std::_Exit(answered && gone && !held_before_the_next && back ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Connection, AssetFallbackAsksOnceWithTheDecodedPath)
{
    // The asset side tries the candidates; the server hands it the path it decoded once.
    std::vector<std::string> asked;
    context.services.assets.resolve_asset = [&](std::string const& path) -> std::optional<EmbeddedAsset> {
        asked.push_back(path);
        if (path == "/overlay/chat/")
            return EmbeddedAsset { "<p>chat</p>", "text/html", "/overlay/chat.html" };
        return std::nullopt;
    };
    auto port = start();
    EXPECT_EQ(body_of(get(port, "/overlay/chat/?sid=abc")), "<p>chat</p>");
    auto missing = get(port, "/x%20y?q=1");
    EXPECT_EQ(status_line(missing), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(missing), R"({"error":"asset-not-found","path":"/x y","target":"/x%20y?q=1"})");
    get(port, "/a%252fb");
    get(port, "/page%3fx");
    get(port, "/");
    EXPECT_EQ(asked, (std::vector<std::string> { "/overlay/chat/", "/x y", "/a%2fb", "/page", "/" }));
}

TEST_F(Connection, VanishedPeerDoesNotEndTheProcess)
{
    context.services.assets.resolve_asset = [](std::string const&) -> std::optional<EmbeddedAsset> {
        return EmbeddedAsset { std::string(8 * 1024 * 1024, 'x'), "application/octet-stream" };
    };
    auto port = start();
    for (int i = 0; i < 3; ++i) {
        int fd = connect_to(port);
        send_text(fd, fmt::format("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
        linger reset { 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
    EXPECT_EQ(status_line(get(port, "/api/automation/hotkey-events")), "HTTP/1.1 200 OK");
}

TEST_F(Connection, RuntimeClientsSeenOverSockets)
{
    auto port = start();
    get(port, "/overlay/chat?token=abc", "User-Agent: OBS Browser\r\n");
    auto status = body_of(get(port, "/api/runtime/clients"));
    auto value = Json::parse(status);
    EXPECT_EQ(value["activeConnections"], 1);
    ASSERT_EQ(value["clientCount"], 1);
    EXPECT_EQ(value["clients"][0]["query"], "token=***");
    EXPECT_EQ(value["clients"][0]["userAgent"], "OBS Browser");
    EXPECT_TRUE(value["clients"][0]["remoteAddr"].get<std::string>().starts_with("127.0.0.1:"));
    EXPECT_EQ(value["clients"][0]["localAddr"], fmt::format("127.0.0.1:{}", port));
}

TEST_F(Connection, CurlSeesHeadersInOrderWithCors)
{
    auto port = start();
    auto run = [](std::string const& command) {
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        while (auto got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        ::pclose(pipe);
        return output;
    };
    auto reply = run(fmt::format(
        "curl -s -i --noproxy '*' -H 'Origin: http://127.0.0.1:{0}' http://127.0.0.1:{0}/api/automation/hotkey-events",
        port));
    EXPECT_EQ(reply,
        "HTTP/1.1 200 OK\r\n"
        "Content-Length: 27\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Headers: content-type,range\r\n"
        "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "\r\n"
        R"({"events":[],"latestSeq":0})");
    auto preflight = run(fmt::format("curl -s -i --noproxy '*' -X OPTIONS -H 'Origin: vanto://localhost' -H "
                                     "'Access-Control-Request-Method: PUT' http://127.0.0.1:{}/api/state",
        port));
    EXPECT_TRUE(preflight.starts_with(
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n"))
        << preflight;
    auto ranged = run(fmt::format(
        "curl -s -i --noproxy '*' -r 2-3 'http://127.0.0.1:{}/api/notif-sound/proxy?url=https://sounds.invalid/a.mp3'",
        port));
    EXPECT_TRUE(ranged.starts_with("HTTP/1.1 206 Partial Content\r\n")) << ranged;
    EXPECT_NE(ranged.find("Connection: close\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 2-3/4\r\n\r\n"),
        std::string::npos)
        << ranged;
}

TEST_F(Connection, RuntimeClientRecordsStayBoundedWithHugePaths)
{
    // A stopped clock: sixteen requests of 2 MiB can take longer than a record stays fresh on
    // a busy machine, and an aged-out record would read as one the registry never kept.
    context.clock = std::make_shared<ManualClock>();
    auto port = start();
    // Paths and a method close to the head limit, each new to the registry.
    std::string filler(MAX_HEAD_BYTES - 4096, 'p');
    for (int i = 0; i < 12; ++i)
        get(port, fmt::format("/api/{}-{}", i, filler));
    get(port, fmt::format("/overlay/chat/{}", std::string(MAX_HEAD_BYTES - 4096, '%')));
    http_exchange(port,
        fmt::format(
            "{} /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", std::string(MAX_HEAD_BYTES - 4096, 'M'), port));

    auto reply = body_of(get(port, "/api/runtime/clients"));
    auto status = Json::parse(reply);
    ASSERT_EQ(status["clientCount"], 14);
    for (auto const& client : status["clients"]) {
        EXPECT_LE(client["route"].get<std::string>().size(), 161u * 3);
        EXPECT_LE(client["method"].get<std::string>().size(), 64u);
    }
    EXPECT_LT(reply.size(), 14u * 2048);
    // Two paths that differ only far beyond the cut share one record.
    get(port, fmt::format("/api/same-{}-a", filler));
    get(port, fmt::format("/api/same-{}-b", filler));
    EXPECT_EQ(Json::parse(body_of(get(port, "/api/runtime/clients")))["clientCount"], 15);
}

TEST_F(Connection, BrokenDocumentBodiesAreRefusedAndChangeNothing)
{
    auto port = start();
    auto send = [&](std::string const& method, std::string const& target, std::string const& body) {
        return http_exchange(port,
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", method, target, port,
                body.size(), body));
    };
    struct Route {
        char const* put_target;
        char const* valid_body;
        char const* get_target;
    };
    // Each of these replaces a whole document the user saved; read as an empty object, a
    // broken body would wipe it.
    Route const routes[] = {
        { "/api/state?sid=s1", R"({"keep":1})", "/api/state?sid=s1" },
        { "/api/overlay/config", R"({"sid":"s1","overlayId":"chat","cfg":"main","config":{"keep":1}})",
            "/api/overlay/config?sid=s1&overlayId=chat&cfg=main" },
    };
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    std::string const broken_bodies[] = { "", "   ", R"({"keep":)", "not json", deep, R"({"a":1} trailing)" };
    for (auto const& route : routes) {
        ASSERT_EQ(status_line(send("PUT", route.put_target, route.valid_body)), "HTTP/1.1 200 OK") << route.put_target;
        auto before = body_of(get(port, route.get_target));
        for (auto const& body : broken_bodies) {
            auto reply = send("PUT", route.put_target, body);
            EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << route.put_target << " " << body.substr(0, 20);
            EXPECT_EQ(body_of(reply), R"({"error":"invalid-json-body","ok":false})");
        }
        EXPECT_EQ(body_of(get(port, route.get_target)), before) << route.put_target;
    }
    // The song-request settings are a document too.
    for (auto const& body : broken_bodies) {
        EXPECT_EQ(status_line(send("PUT", "/api/song-requests/settings", body)), "HTTP/1.1 400 Bad Request")
            << body.substr(0, 20);
    }
    // Routes that read single optional fields still take an empty body as an empty object.
    EXPECT_EQ(status_line(send("POST", "/api/tiktok/test", "")), "HTTP/1.1 200 OK");
}

// Where a broken body read as an empty object loses nothing the user saved, it is read so:
// a preference write stores the default record with a null value, and the battle of the
// default session goes back to the default configuration (the game keeps nothing on disk).
TEST_F(Connection, BrokenBodiesReadAsEmptyWhereNothingSavedIsLost)
{
    auto port = start();
    auto send = [&](std::string const& method, std::string const& target, std::string const& body) {
        return http_exchange(port,
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", method, target, port,
                body.size(), body));
    };
    auto overlay_of = [&](char const* target) { return Json::parse(body_of(get(port, target)))["overlay"]; };
    auto const default_battle = overlay_of("/api/game/state?sid=never-configured");
    ASSERT_TRUE(default_battle.is_object());
    std::string const broken_bodies[] = { "", "   ", R"({"keep":)", "not json", R"({"a":1} trailing)" };

    struct Case {
        char const* name;
        char const* method;
        char const* target;
        char const* setting_body; // what the user set before the broken body
        std::function<void(std::string const& reply)> check;
    };
    Case const cases[] = {
        { "preference record with a null value", "PUT", "/api/preferences",
            R"({"namespace":"preferences","key":"key","value":"dark"})",
            [&](std::string const& reply) {
                auto answer = Json::parse(body_of(reply));
                EXPECT_EQ(answer["ok"], true);
                EXPECT_EQ(answer["namespace"], "preferences");
                EXPECT_EQ(answer["key"], "key");
                EXPECT_EQ(answer["value"], nullptr);
                auto stored = Json::parse(body_of(get(port, "/api/preferences")));
                EXPECT_EQ(stored["ok"], true) << stored;
                EXPECT_EQ(stored["value"]["value"], nullptr) << stored;
            } },
        { "battle reset to the default configuration", "POST", "/api/game/state",
            R"({"overlay":{"name":"Duel","targetPercent":20}})",
            [&](std::string const& reply) {
                EXPECT_EQ(Json::parse(body_of(reply))["overlay"], default_battle);
                EXPECT_EQ(overlay_of("/api/game/state"), default_battle);
            } },
    };
    // A preference elsewhere and another session's battle are not touched.
    ASSERT_EQ(status_line(send("PUT", "/api/preferences", R"({"namespace":"ui","key":"theme","value":"dark"})")),
        "HTTP/1.1 200 OK");
    ASSERT_EQ(
        status_line(send("POST", "/api/game/state", R"({"sid":"s1","overlay":{"name":"Kept"}})")), "HTTP/1.1 200 OK");
    auto other_preference = body_of(get(port, "/api/preferences?namespace=ui&key=theme"));
    auto other_battle = overlay_of("/api/game/state?sid=s1");
    for (auto const& c : cases) {
        for (auto const& body : broken_bodies) {
            SCOPED_TRACE(fmt::format("{}: {:?}", c.name, body));
            ASSERT_EQ(status_line(send(c.method, c.target, c.setting_body)), "HTTP/1.1 200 OK");
            auto reply = send(c.method, c.target, body);
            EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
            c.check(reply);
        }
    }
    EXPECT_EQ(body_of(get(port, "/api/preferences?namespace=ui&key=theme")), other_preference);
    EXPECT_EQ(overlay_of("/api/game/state?sid=s1"), other_battle);
}

TEST_F(Connection, FrameHeadersOnlyOnTheApplicationsOwnPages)
{
    // Names the page it serves as the product's resolver does: the path, trailing slash
    // dropped, as a page.
    context.services.assets.resolve_asset = [](std::string const& path) -> std::optional<EmbeddedAsset> {
        auto page = path == "/" ? std::string("/index") : path.substr(0, path.find_last_not_of('/') + 1);
        if (!page.ends_with(".html"))
            page += ".html";
        return EmbeddedAsset { "<p>" + path + "</p>", "text/html; charset=utf-8", page };
    };
    context.services.cloud.serve_package_page = [](OverlayRequest const&) -> std::optional<OverlayResponse> {
        OverlayResponse page;
        page.content_type = "text/html; charset=utf-8";
        page.body = "<p>package</p>";
        page.reason = "OK";
        return page;
    };
    auto port = start();
    struct Case {
        char const* target;
        Framing framing;
    };
    Case const cases[] = {
        { "/tiktok", Framing::OnlySelf },
        { "/tiktok.html", Framing::OnlySelf },
        { "/dashboard", Framing::OnlySelf },
        { "/dashboard/studio/", Framing::OnlySelf },
        { "/overlays", Framing::OnlySelf },
        { "/dock-control", Framing::SelfAndShellPages },
        { "/dock-control.html?dock=dialog", Framing::SelfAndShellPages },
        { "/dock-dialog.html", Framing::OnlySelf },
        { "/overlay/dock/chat", Framing::OnlySelf },
        { "/", Framing::Anywhere },
        { "/overlay/chat?sid=abc", Framing::Anywhere },
        { "/overlay/gift/alert", Framing::Anywhere },
        { "/overlay/package/pack/1.0.0/index.html", Framing::Anywhere },
        { "/api/state", Framing::Anywhere },
    };
    for (auto const& c : cases) {
        auto reply = get(port, c.target);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << c.target;
        EXPECT_EQ(framing_of(reply), c.framing) << c.target;
    }
}

TEST_F(Connection, AnUnnamedAssetIsFramedOnlyBySelf)
{
    context.services.assets.resolve_asset = [](std::string const&) -> std::optional<EmbeddedAsset> {
        return EmbeddedAsset { "<p>x</p>", "text/html" };
    };
    auto port = start();
    EXPECT_EQ(framing_of(get(port, "/overlay/chat")), Framing::OnlySelf);
}

TEST_F(Connection, FramingFollowsTheServedPageWhateverTheSpelling)
{
    // The product's own asset resolution over a few embedded pages.
    auto assets = std::make_shared<EmbeddedAssets>(framing_asset_table());
    context.services.assets.resolve_asset = [assets](std::string const& key) -> std::optional<EmbeddedAsset> {
        auto resolved = vanto::resolve_decoded_asset(*assets, key);
        if (!resolved)
            return std::nullopt;
        return EmbeddedAsset { std::string(resolved->bytes.begin(), resolved->bytes.end()), resolved->content_type,
            resolved->key };
    };
    auto port = start();
    struct Case {
        char const* target;
        char const* page;
        Framing framing;
    };
    Case const cases[] = {
        { "/tiktok", "tiktok", Framing::OnlySelf },
        { "/.%2ftiktok", "tiktok", Framing::OnlySelf },
        { "/%2e%2ftiktok", "tiktok", Framing::OnlySelf },
        { "/.%2f.%2ftiktok", "tiktok", Framing::OnlySelf },
        // Decoded once only: "%252f" is not a slash, so no page of that name is found.
        { "/.%252ftiktok", "index", Framing::Anywhere },
        { "//./tiktok/", "tiktok", Framing::OnlySelf },
        { "/%5ctiktok", "tiktok", Framing::OnlySelf },
        { "/tiktok%3fx", "tiktok", Framing::OnlySelf },
        { "/dock-dialog", "dock-dialog", Framing::OnlySelf },
        { "/.%2fdock-dialog", "dock-dialog", Framing::OnlySelf },
        { "/dock-control", "dock-control", Framing::SelfAndShellPages },
        { "/.%2fdock-control", "dock-control", Framing::SelfAndShellPages },
        { "/overlays", "overlays", Framing::OnlySelf },
        { "/.%2foverlays", "overlays", Framing::OnlySelf },
        { "/dashboard", "dashboard", Framing::OnlySelf },
        { "/dashboard/studio", "dashboard/studio", Framing::OnlySelf },
        { "/.%2fdashboard%2fstudio", "dashboard/studio", Framing::OnlySelf },
        { "/dashboard%5cstudio.html", "dashboard/studio", Framing::OnlySelf },
        { "/overlay/dock/chat", "overlay/dock/chat", Framing::OnlySelf },
        { "/overlay%2fdock%2f.%2fchat", "overlay/dock/chat", Framing::OnlySelf },
        // Overlay pages stay loadable in any frame, and so does the root page, which only
        // sends the browser on to /tiktok.
        { "/overlay/chat", "overlay/chat", Framing::Anywhere },
        { "/.%2foverlay%2fchat", "overlay/chat", Framing::Anywhere },
        { "/", "index", Framing::Anywhere },
        { "/missing", "index", Framing::Anywhere },
    };
    for (auto const& c : cases) {
        auto reply = get(port, c.target);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << c.target;
        EXPECT_EQ(body_of(reply), fmt::format("<p>{}</p>\n", c.page)) << c.target;
        EXPECT_EQ(framing_of(reply), c.framing) << c.target;
    }
}
