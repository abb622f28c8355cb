// Chat and gift events per second from the loopback push server through the whole path
// (TLS, decoding, mapping, the in-memory list, the pushed app event, the sealed row and its
// total) until a poller sees them through GET /api/tiktok/messages, with the time from the
// event being taken in to the poll that first shows it. The anchor is ten times a busy
// room (a few hundred events per second), the rate the path must carry. It also checks that
// nothing is lost (every seq shows in a poll, and after the disconnect's flush the stored rows
// and totals account for every event), and, in a child process killed with SIGKILL halfway
// through the same run, that the database it leaves holds only whole events.
#include "fakes/fake_services.hpp"
#include "fakes/overlay/desktop_context.hpp"
#include "fakes/push_frames.hpp"
#include "live_client/blocking_work.hpp"
#include "live_session/connect.hpp"
#include "overlay_server/server.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell/wiring/live_session_services.hpp"
#include "store/database.hpp"
#include "store/live_event_writer.hpp"
#include "store/live_events.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace vanto;
namespace fs = std::filesystem;

namespace {

// The response record that the fakes' msg_frame takes, whatever the fakes name it.
template<class Result, class First, class... Rest> First first_parameter(Result (*)(First, Rest...));
using PushResponse = std::remove_cvref_t<decltype(first_parameter(&fakes::msg_frame))>;

constexpr std::size_t MESSAGES_PER_FRAME = 10;
constexpr double ANCHOR_EVENTS_PER_SECOND = 3000.0; // ten times a busy room's few hundred
constexpr double TARGET_EVENTS_PER_SECOND = 20000.0;
constexpr std::int64_t KILL_AFTER_EVENTS = 20'000;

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
    return varint_bytes((static_cast<std::uint64_t>(number) << 3) | 2) + varint_bytes(bytes.size())
        + std::string(bytes);
}

std::string number_field(int number, std::uint64_t value)
{
    return varint_bytes(static_cast<std::uint64_t>(number) << 3) + varint_bytes(value);
}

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
            response.messages.push_back(
                { "WebcastChatMessage", fakes::chat_payload("viewer", fmt::format("comment {} {}", index, i)) });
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

struct StoredSummary {
    std::int64_t rows = 0;
    std::int64_t lowest_seq = 0;
    std::int64_t highest_seq = 0;
    std::int64_t totals = 0;
};

// The rows and totals of one session, straight from the file.
StoredSummary stored_summary(store::Database& database, std::string const& session_key)
{
    StoredSummary summary;
    if (auto rows = database.prepare("SELECT COUNT(*), COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM live_events "
                                     "WHERE live_session_id = ?1")) {
        rows->bind(1, std::string_view(session_key));
        if (rows->step().value_or(false)) {
            summary.rows = rows->column_int64(0);
            summary.lowest_seq = rows->column_int64(1);
            summary.highest_seq = rows->column_int64(2);
        }
    }
    if (auto totals
        = database.prepare("SELECT COALESCE(SUM(total), 0) FROM live_event_totals WHERE live_session_id = ?1")) {
        totals->bind(1, std::string_view(session_key));
        if (totals->step().value_or(false))
            summary.totals = totals->column_int64(0);
    }
    return summary;
}

// Whole events only: the totals count exactly the events up to the highest stored seq, and
// the rows are the unbroken run of the newest of them (older ones pruned).
bool only_whole_events(StoredSummary const& summary)
{
    if (summary.highest_seq == 0)
        return summary.rows == 0 && summary.totals == 0;
    auto expected_rows = std::min<std::int64_t>(summary.highest_seq, store::LIVE_EVENTS_KEPT);
    return summary.totals == summary.highest_seq && summary.rows >= expected_rows
        && summary.rows == summary.highest_seq - summary.lowest_seq + 1;
}

enum class Report { Yes, No };

// Connects to the loopback live service, polls until every event was seen or the time is
// up, then disconnects and checks the store. Answers the exit code.
int run_pipeline(fs::path const& folder, int seconds, Report report, int started_fd = -1)
{
    // Enough frames to keep the path busy for the whole run at well above the anchor rate.
    std::size_t frames = static_cast<std::size_t>(std::max(seconds, 1)) * 3000;

    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, fakes::live_room_web_route);
    fakes::PushScript script { std::nullopt,
        { { fakes::PushStep::Kind::ExpectHeartbeat, {} }, { fakes::PushStep::Kind::ExpectEnterRoom, {} } } };
    for (std::size_t i = 0; i < frames; ++i)
        script.steps.push_back({ fakes::PushStep::Kind::Send, batch_frame(i) });
    script.steps.push_back({ fakes::PushStep::Kind::Silence, {} });
    fakes::FakePushServer push(certificates, { script });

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
    // Every event that reaches the in-memory list is pushed to the pages right after; the
    // seqs pushed show that none was skipped, whether or not a poll came in time to see it.
    auto expected = static_cast<std::int64_t>(frames * MESSAGES_PER_FRAME);
    auto in_ring = std::make_shared<std::vector<std::atomic<bool>>>(static_cast<std::size_t>(expected) + 1);
    options.emit = [in_ring, expected](std::string_view name, Json const& payload) -> Result<void> {
        auto seq = payload.value("seq", std::int64_t { 0 });
        if (name == live_session::TIKTOK_MESSAGE_EVENT && seq > 0 && seq <= expected)
            (*in_ring)[static_cast<std::size_t>(seq)].store(true, std::memory_order_relaxed);
        return {};
    };
    auto app
        = live_session::make_live_session_app(wiring::live_session_state(state), io.get_executor(), std::move(options));

    // The store's entries under stand-ins for the groups this benchmark does not exercise.
    auto context = fakes::stand_in_desktop_context(state);
    context.services.live = wiring::live_session_services(app);
    overlay::OverlayServer server(context, { .port = 0 });
    if (!server.start()) {
        std::fprintf(stderr, "overlay server did not start\n");
        return 1;
    }

    auto started = std::chrono::steady_clock::now();
    (void)live_session::connect_tiktok_body(app, "alice");
    auto deadline = started + std::chrono::seconds(seconds);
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
        if (started_fd >= 0 && latest >= KILL_AFTER_EVENTS) {
            char byte = 1;
            (void)!::write(started_fd, &byte, 1);
            started_fd = -1;
        }
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // Stop the session (the disconnect waits until its events are stored), let it drain,
    // then compare what was counted, what the polls showed and what was stored.
    (void)live_session::disconnect_tiktok_body(app);
    for (int i = 0; i < 1000 && app->sessions.running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)app->event_writer->flush();
    auto status = live_session::get_tiktok_status_body(*app);
    auto counted = status ? status->value("messageCount", std::int64_t { 0 }) : 0;
    auto session_key = status ? status->value("liveSessionKey", std::string()) : std::string();
    StoredSummary stored;
    if (auto locked = state->db.lock())
        stored = stored_summary(**locked, session_key);
    std::int64_t unseen = 0;
    for (std::int64_t seq = 1; seq <= std::min(counted, expected); ++seq)
        unseen += (*in_ring)[static_cast<std::size_t>(seq)].load() ? 0 : 1;
    auto rate = static_cast<double>(latest) / elapsed.count();

    int exit_code = 0;
    if (report == Report::Yes) {
        fmt::print("live_session_events_per_second: ours {:.0f} events/s, anchor {:.0f} events/s (ten times a busy "
                   "room), ratio {:.2f}\n",
            rate, ANCHOR_EVENTS_PER_SECOND, rate / ANCHOR_EVENTS_PER_SECOND);
        fmt::print("live_session_events_per_second_target: ours {:.0f} events/s, anchor {:.0f} events/s (target for a "
                   "sustained run), ratio {:.2f}\n",
            rate, TARGET_EVENTS_PER_SECOND, rate / TARGET_EVENTS_PER_SECOND);
        fmt::print("live_session_visible_latency_p50: ours {:.0f} ms, anchor {:.0f} ms (one dashboard poll interval), "
                   "ratio {:.2f}\n",
            percentile(latencies, 0.5), 2500.0, percentile(latencies, 0.5) / 2500.0);
        fmt::print("live_session_visible_latency_p99: ours {:.0f} ms, anchor {:.0f} ms (one dashboard poll interval), "
                   "ratio {:.2f}\n",
            percentile(latencies, 0.99), 2500.0, percentile(latencies, 0.99) / 2500.0);
        fmt::print(
            "live_session_stored_events: ours {} events, anchor {} events (counted by the session), ratio {:.2f}\n",
            stored.totals, counted, counted ? static_cast<double>(stored.totals) / static_cast<double>(counted) : 0.0);
        fmt::print(
            "live_session_events_in_ring: ours {} events, anchor {} events (counted by the session), ratio {:.2f}\n",
            counted - unseen, counted,
            counted ? static_cast<double>(counted - unseen) / static_cast<double>(counted) : 0.0);
        std::fflush(stdout);
        if (counted != stored.totals || stored.highest_seq != counted || !only_whole_events(stored) || latest > counted
            || unseen > 0) {
            std::fprintf(stderr,
                "events lost: counted %lld, stored totals %lld, rows %lld (seqs %lld..%lld), polled up to %lld, unseen "
                "%lld\n",
                static_cast<long long>(counted), static_cast<long long>(stored.totals),
                static_cast<long long>(stored.rows), static_cast<long long>(stored.lowest_seq),
                static_cast<long long>(stored.highest_seq), static_cast<long long>(latest),
                static_cast<long long>(unseen));
            exit_code = 1;
        }
    }

    server.stop();
    work.reset();
    io.stop();
    for (auto& runner : runners)
        runner.join();
    live::finish_blocking_work(io);
    return exit_code;
}

fs::path fresh_folder(char const* name)
{
    std::random_device random;
    auto folder = fs::temp_directory_path() / fmt::format("vanto-bench-{}-{}", name, random());
    fs::create_directories(folder);
    return folder;
}

// The same run in a child process, killed with SIGKILL halfway; the file it leaves is then
// opened the way the next start opens it and checked for whole events.
int run_killed_midway(int seconds)
{
    auto folder = fresh_folder("live-session-kill");
    int started[2];
    if (::pipe(started) != 0)
        return 1;
    auto child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        ::close(started[0]);
        ::_exit(run_pipeline(folder, seconds, Report::No, started[1]));
    }
    ::close(started[1]);
    // Killed once events flow, at a moment that has nothing to do with the writer's batches.
    // Building the pushed frames comes first and can take a while on a slow machine; a kill
    // before any event was stored would prove nothing.
    pollfd flowing { started[0], POLLIN, 0 };
    bool flowed = ::poll(&flowing, 1, (seconds + 60) * 1000) == 1;
    std::random_device random;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
    ::kill(child, SIGKILL);
    ::close(started[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    int exit_code = 0;
    auto database = store::open_database(folder / "vanto.db");
    if (!database) {
        std::fprintf(stderr, "reopening after the kill: %s\n", database.error().text().c_str());
        exit_code = 1;
    } else {
        std::string session_key;
        if (auto sessions = database->prepare("SELECT live_session_id FROM live_event_totals LIMIT 1");
            sessions && sessions->step().value_or(false))
            session_key = sessions->column_text(0);
        auto stored = stored_summary(*database, session_key);
        bool whole = flowed && stored.highest_seq > 0 && only_whole_events(stored) && WIFSIGNALED(status);
        fmt::print(
            "live_session_kill9_whole_events: ours {} events, anchor {} events (highest stored seq), ratio {:.2f}\n",
            stored.totals, stored.highest_seq,
            stored.highest_seq ? static_cast<double>(stored.totals) / static_cast<double>(stored.highest_seq) : 0.0);
        if (!whole) {
            std::fprintf(stderr, "after kill -9 (%s): rows %lld (seqs %lld..%lld), totals %lld, child %s\n",
                flowed ? "killed while events flowed" : "events never flowed", static_cast<long long>(stored.rows),
                static_cast<long long>(stored.lowest_seq), static_cast<long long>(stored.highest_seq),
                static_cast<long long>(stored.totals), WIFSIGNALED(status) ? "killed" : "ended on its own");
            exit_code = 1;
        }
    }
    std::error_code error;
    fs::remove_all(folder, error);
    return exit_code;
}

}

int main()
{
    auto seconds = std::getenv("VANTO_BENCH_SECONDS") ? std::atoi(std::getenv("VANTO_BENCH_SECONDS")) : 60;
    auto kill_seconds
        = std::getenv("VANTO_BENCH_KILL_SECONDS") ? std::atoi(std::getenv("VANTO_BENCH_KILL_SECONDS")) : 30;
    // The killed run goes first, while this process has no threads to fork with.
    auto killed = run_killed_midway(std::max(kill_seconds, 2));
    auto folder = fresh_folder("live-session");
    auto measured = run_pipeline(folder, seconds, Report::Yes);
    std::error_code error;
    fs::remove_all(folder, error);
    return killed != 0 ? killed : measured;
}
