// Chat and gift events per second from the loopback push server through the whole path
// (TLS, decoding, mapping, the in-memory list, the pushed app event, the sealed row and its
// total) until a poller sees them through GET /api/tiktok/messages, with the time from the
// event being taken in to the poll that first shows it. The anchor is ten times a busy
// room (a few hundred events per second), the rate the path must carry.
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "live_session/connect.hpp"
#include "overlay_server/server.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell/wiring/live_session_services.hpp"
#include "store/database.hpp"
#include "store/live_events.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <type_traits>
#include <vector>

using namespace vanto;
namespace fs = std::filesystem;

namespace {

// The response record that the fakes' msg_frame takes, whatever the fakes name it.
template<class Result, class First, class... Rest>
First first_parameter(Result (*)(First, Rest...));
using PushResponse = std::remove_cvref_t<decltype(first_parameter(&fakes::msg_frame))>;

constexpr std::size_t MESSAGES_PER_FRAME = 10;
constexpr double ANCHOR_EVENTS_PER_SECOND = 3000.0; // ten times a busy room's few hundred

std::string varint_bytes(std::uint64_t value)
{
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

std::string field(int number, std::string_view bytes)
{
    return varint_bytes((static_cast<std::uint64_t>(number) << 3) | 2) + varint_bytes(bytes.size()) + std::string(bytes);
}

std::string number_field(int number, std::uint64_t value) { return varint_bytes(static_cast<std::uint64_t>(number) << 3) + varint_bytes(value); }

std::string gift_payload()
{
    auto user = number_field(1, 7) + field(3, "gifter") + field(38, "gifter");
    auto details = number_field(12, 1) + field(16, "Rose");
    return number_field(2, 5655) + field(7, user) + field(15, details);
}

std::string batch_frame(std::size_t index)
{
    PushResponse response;
    for (std::size_t i = 0; i < MESSAGES_PER_FRAME; ++i) {
        if (i % 2 == 0)
            response.messages.push_back({ "WebcastChatMessage", fakes::chat_payload("viewer", fmt::format("comment {} {}", index, i)) });
        else
            response.messages.push_back({ "WebcastGiftMessage", gift_payload() });
    }
    return fakes::msg_frame(response, true);
}

std::string http_get(std::uint16_t port, std::string const& target)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        while (true) {
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    auto end = received.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received.substr(end + 4);
}

double percentile(std::vector<std::int64_t> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))]);
}

}

int main()
{
    auto seconds = std::getenv("VANTO_BENCH_SECONDS") ? std::atoi(std::getenv("VANTO_BENCH_SECONDS")) : 60;
    // Enough frames to keep the path busy for the whole run at well above the anchor rate.
    std::size_t frames = static_cast<std::size_t>(std::max(seconds, 1)) * 2000;

    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, [](fakes::FakeHttpRequest const& request) {
        fakes::FakeHttpResponse response;
        if (request.target.starts_with("/api-live/user/room"))
            response.body = R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":2}}})";
        else
            response.headers.push_back({ "Set-Cookie", "ttwid=abc123; Path=/; HttpOnly" });
        return response;
    });
    fakes::PushScript script { std::nullopt, { { fakes::PushStep::Kind::ExpectHeartbeat, {} }, { fakes::PushStep::Kind::ExpectEnterRoom, {} } } };
    for (std::size_t i = 0; i < frames; ++i)
        script.steps.push_back({ fakes::PushStep::Kind::Send, batch_frame(i) });
    script.steps.push_back({ fakes::PushStep::Kind::Silence, {} });
    fakes::FakePushServer push(certificates, { script });

    std::random_device random;
    auto folder = fs::temp_directory_path() / ("vanto-bench-live-session-" + std::to_string(random()));
    fs::create_directories(folder);
    auto database = store::open_database(folder / "vanto.db");
    if (!database) {
        std::fprintf(stderr, "database: %s\n", database.error().text().c_str());
        return 1;
    }
    store::LocalKey key {};
    key.fill(5);
    auto state = std::make_shared<DesktopState>(folder, std::move(*database), key);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&] { io.run(); });
    live_session::LiveSessionAppOptions options;
    options.service.web_origin = web.origin();
    options.service.ws_host_eu = options.service.ws_host_us = options.service.ws_host_global = push.host();
    options.service.extra_ca_file = certificates.ca_file();
    auto app = live_session::make_live_session_app(wiring::live_session_state(state), io.get_executor(), std::move(options));

    auto context = wiring::desktop_overlay_context(state);
    context.services.live = wiring::live_session_services(app);
    overlay::OverlayServer server(context, { .port = 0 });
    if (!server.start()) {
        std::fprintf(stderr, "overlay server did not start\n");
        return 1;
    }

    auto started = std::chrono::steady_clock::now();
    (void)live_session::connect_tiktok_body(app, "alice");
    auto deadline = started + std::chrono::seconds(seconds);
    auto expected = static_cast<std::int64_t>(frames * MESSAGES_PER_FRAME);
    std::int64_t since = 0;
    std::int64_t latest = 0;
    std::vector<std::int64_t> latencies;
    while (std::chrono::steady_clock::now() < deadline && latest < expected) {
        auto reply = parse_json(http_get(server.port(), fmt::format("/api/tiktok/messages?since={}", since)));
        if (!reply || !reply->is_object())
            continue;
        auto now = system_clock()->unix_ms();
        for (auto const& event : (*reply)["messages"]) {
            latencies.push_back(now - event.value("receivedAt", now));
            since = std::max(since, event.value("seq", since));
        }
        latest = reply->value("latestSeq", latest);
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // Stop the session and let it drain, then compare what was counted with what was stored.
    (void)live_session::disconnect_tiktok_body(app);
    for (int i = 0; i < 1000 && app->sessions.running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto status = live_session::get_tiktok_status_body(*app);
    auto counted = status ? status->value("messageCount", std::int64_t { 0 }) : 0;
    auto session_key = status ? status->value("liveSessionKey", std::string()) : std::string();
    auto stored = store::max_live_event_seq(state->store(), session_key).value_or(-1);
    auto rate = static_cast<double>(latest) / elapsed.count();

    fmt::print("live_session_events_per_second: ours {:.0f} events/s, anchor {:.0f} events/s (ten times a busy room), ratio {:.2f}\n", rate,
        ANCHOR_EVENTS_PER_SECOND, rate / ANCHOR_EVENTS_PER_SECOND);
    fmt::print("live_session_visible_latency_p50: ours {:.0f} ms, anchor {:.0f} ms (one dashboard poll interval), ratio {:.2f}\n",
        percentile(latencies, 0.5), 2500.0, percentile(latencies, 0.5) / 2500.0);
    fmt::print("live_session_visible_latency_p99: ours {:.0f} ms, anchor {:.0f} ms (one dashboard poll interval), ratio {:.2f}\n",
        percentile(latencies, 0.99), 2500.0, percentile(latencies, 0.99) / 2500.0);
    int exit_code = 0;
    if (counted != stored || latest > counted) {
        std::fprintf(stderr, "events lost: counted %lld, stored up to %lld, polled up to %lld\n", static_cast<long long>(counted),
            static_cast<long long>(stored), static_cast<long long>(latest));
        exit_code = 1;
    }

    server.stop();
    work.reset();
    io.stop();
    for (auto& runner : runners)
        runner.join();
    std::error_code error;
    fs::remove_all(folder, error);
    return exit_code;
}
