#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "live_client/browser.hpp"
#include "live_client/connection.hpp"
#include "live_client/proxy_tunnel.hpp"
#include "live_client/room_lookup.hpp"
#include "live_client/session_cookie.hpp"
#include "live_client/ws_request.hpp"
#include "webcast/envelopes.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace vanto::live {
namespace {

using fakes::PushScript;
using fakes::PushStep;
using Kind = PushStep::Kind;

constexpr std::string_view LIVE_REPLY = R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":2}}})";

std::string describe(LiveEvent const& event)
{
    using namespace webcast::events;
    if (auto const* connected = std::get_if<Connected>(&event))
        return "Connected " + connected->room_id;
    if (auto const* reconnecting = std::get_if<Reconnecting>(&event))
        return fmt::format(
            "Reconnecting {}s {}/{}", reconnecting->delay_secs, reconnecting->attempt, reconnecting->max_retries);
    if (auto const* disconnected = std::get_if<Disconnected>(&event))
        return disconnected->reason ? "Disconnected: " + *disconnected->reason : "Disconnected";
    if (auto const* chat = std::get_if<Chat>(&event))
        return fmt::format(
            "Chat {}: {}", chat->message->user ? chat->message->user->nickname : "?", chat->message->comment);
    if (auto const* like = std::get_if<Like>(&event))
        return fmt::format(
            "Like {} {}", like->message->user ? like->message->user->nickname : "?", like->message->like_count);
    return std::string(webcast::live_event_name(event));
}

template<class T> asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> coroutine)
{
    co_return co_await std::move(coroutine);
}

// Runs the coroutine and everything it started to the end, on a small pool of threads as
// the application does.
template<class T> T run_coroutine(asio::awaitable<T> coroutine)
{
    asio::io_context io;
    auto wrapped = as_optional(std::move(coroutine));
    // One strand, as every task of the application has: the coroutine's own branches
    // (time limits, the push loop's reader) never run at the same time.
    auto future = asio::co_spawn(asio::make_strand(io), std::move(wrapped), asio::use_future);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers)
        worker.join();
    return std::move(*future.get());
}

std::vector<std::string> received_types(fakes::PushConnectionRecord const& connection)
{
    std::vector<std::string> types;
    for (auto const& frame : connection.received)
        types.push_back(frame.opcode == WsOpcode::Binary ? fakes::payload_type_of(frame.payload)
                                                         : fmt::format("opcode {}", static_cast<int>(frame.opcode)));
    return types;
}

class LiveFlow : public ::testing::Test {
protected:
    void start(std::vector<PushScript> scripts)
    {
        web = std::make_unique<fakes::FakeWebServer>(certificates, [this](fakes::FakeHttpRequest const& request) {
            fakes::FakeHttpResponse response;
            if (request.target.starts_with("/api-live/user/room")) {
                response.body = lookup_reply;
                return response;
            }
            response.headers.push_back({ "Set-Cookie", "ttwid=abc123; Path=/; HttpOnly" });
            return response;
        });
        push = std::make_unique<fakes::FakePushServer>(certificates, std::move(scripts));
    }

    LiveClientConfig config()
    {
        auto config = live_client_config_new("  @alice ");
        config.language = "id";
        config.region = "ID";
        config.timeout = std::chrono::seconds(5);
        config.heartbeat_interval = std::chrono::milliseconds(100);
        config.stale_timeout = std::chrono::milliseconds(400);
        config.max_retries = 2;
        config.service.web_origin = web->origin();
        config.service.ws_host_eu = config.service.ws_host_us = config.service.ws_host_global = push->host();
        config.service.extra_ca_file = certificates.ca_file();
        config.service.backoff_second = std::chrono::milliseconds(1);
        config.service.log = [this](LogLevel, std::string_view, std::string_view text) {
            std::lock_guard lock(log_mutex);
            logs.emplace_back(text);
        };
        return config;
    }

    // Runs a session until Disconnected (or `stop_after` events) and drops the handle.
    std::vector<std::string> run_session(LiveClientConfig config, std::size_t stop_after = 1000)
    {
        return run_coroutine(
            [](LiveClientConfig config, std::size_t stop_after) -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> seen;
                // Named first: g++ 12 mishandles temporaries inside a co_await expression.
                auto starting = start_live_client(std::move(config));
                auto handle = co_await std::move(starting);
                if (!handle) {
                    seen.push_back("error: " + handle.error().text());
                    co_return seen;
                }
                while (seen.size() < stop_after) {
                    auto event = co_await handle->receive();
                    if (!event)
                        break;
                    seen.push_back(describe(*event));
                    if (std::holds_alternative<webcast::events::Disconnected>(*event))
                        break;
                }
                co_return seen;
            }(std::move(config), stop_after));
    }

    std::vector<std::string> log_lines()
    {
        std::lock_guard lock(log_mutex);
        return logs;
    }

    bool logged(std::string_view text)
    {
        auto lines = log_lines();
        return std::ranges::find(lines, text) != lines.end();
    }

    fakes::TestCertificates certificates;
    std::string lookup_reply = std::string(LIVE_REPLY);
    std::unique_ptr<fakes::FakeWebServer> web;
    std::unique_ptr<fakes::FakePushServer> push;
    std::mutex log_mutex;
    std::vector<std::string> logs;
};

TEST_F(LiveFlow, DeliversConnectedThenTheRoomsEventsInOrder)
{
    fakes::ScriptedResponse batch { { { "WebcastChatMessage", fakes::chat_payload("ann", "one") },
                                        { "WebcastLikeMessage", fakes::like_payload("bob", 5) } },
        true, "ext-1" };
    fakes::ScriptedResponse plain { { { "WebcastChatMessage", fakes::chat_payload("cat", "two") } }, false, {} };
    PushScript session { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} },
            { Kind::Send, fakes::push_frame("im_enter_room_resp", "") },
            { Kind::Send, fakes::msg_frame(batch, true, 77) }, { Kind::ExpectAck, {} },
            { Kind::Send, fakes::msg_frame(plain, false) }, { Kind::Ping, "p1" }, { Kind::Close, {} } } };
    PushScript refused { fakes::FakeHttpResponse {
                             403, "Forbidden", { { "Handshake-Msg", "NOPE" }, { "Handshake-Status", "403" } }, {} },
        {} };
    start({ session, refused });
    auto settings = config();
    settings.max_retries = 1;

    auto events = run_session(settings);

    std::vector<std::string> expected = {
        "Connected 7001",
        "Chat ann: one",
        "Like bob 5",
        "Chat cat: two",
        // The connection delivered frames, so the count starts afresh.
        "Reconnecting 2s 1/1",
        "Disconnected: invalid response: handshake rejected: msg=NOPE status=403",
    };
    EXPECT_EQ(events, expected);

    auto connections = push->connections();
    ASSERT_EQ(connections.size(), 2u);
    auto const& first = connections[0];
    EXPECT_TRUE(first.problems.empty()) << fmt::format("{}", fmt::join(first.problems, "; "));
    auto types = received_types(first);
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], "hb");
    EXPECT_EQ(types[1], "im_enter_room");
    auto ack = std::ranges::find(types, "ack");
    ASSERT_NE(ack, types.end());
    auto ack_frame = webcast::decode_push_frame(first.received[static_cast<std::size_t>(ack - types.begin())].payload);
    EXPECT_EQ(ack_frame->log_id, 77);
    EXPECT_EQ(ack_frame->payload, "ext-1");
    EXPECT_NE(std::ranges::find(types, "opcode 10"), types.end()) << "the ping was answered";

    std::map<std::string, std::string> headers;
    for (auto const& header : first.headers)
        headers[header.name] = header.value;
    EXPECT_EQ(headers["Host"], push->host());
    EXPECT_EQ(headers["Cookie"], "ttwid=abc123");
    EXPECT_EQ(headers["Origin"], web->origin());
    EXPECT_EQ(headers["Referer"], web->origin() + "/");
    EXPECT_EQ(headers["Accept-Language"], "id-ID,id;q=0.9");
    EXPECT_NE(std::ranges::find(USER_AGENT_POOL, headers["User-Agent"]), USER_AGENT_POOL.end());
    EXPECT_NE(first.target.find("&room_id=7001&"), std::string::npos);
    EXPECT_NE(first.target.find("&browser_language=id-ID&"), std::string::npos);

    auto requests = web->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target,
        "/api-live/user/room?aid=1988&app_name=tiktok_web&device_platform=web_pc&app_language=id&browser_language=id-ID"
        "&region=ID&user_is_login=false&uniqueId=alice&sourceType=54&staleTime=600000");
    EXPECT_EQ(requests[0].header("Referer"), web->origin() + "/");
    EXPECT_EQ(requests[1].target, "/@alice/live");
    EXPECT_FALSE(requests[1].header("Referer")) << "the cookie pages carry no Referer";

    EXPECT_TRUE(logged("fetching room id for   @alice "));
    EXPECT_TRUE(logged("websocket connected"));
    EXPECT_TRUE(logged("room entry confirmed"));
    EXPECT_TRUE(logged("server sent close frame"));
    EXPECT_TRUE(logged("reconnecting in 2s (attempt 1/1)"));
    EXPECT_TRUE(logged("max retries (1) exceeded"));
    for (auto const& line : log_lines())
        EXPECT_EQ(line.find("abc123"), std::string::npos) << "the session cookie is never logged: " << line;
}

TEST_F(LiveFlow, EveryEndingCountsAnAttemptUntilDisconnected)
{
    struct Case {
        char const* name;
        PushScript script;
        std::string last;
        char const* log_line;
    };
    std::vector<Case> cases = {
        { "refusal", { fakes::FakeHttpResponse { 500, "Internal Server Error", {}, {} }, {} },
            "Disconnected: invalid response: handshake rejected: msg=? status=?",
            "websocket error: invalid response: handshake rejected: msg=? status=?" },
        { "silence",
            { std::nullopt, { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Silence, {} } } },
            "Disconnected", "stale: no data for 400ms, closing" },
        { "close",
            { std::nullopt, { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Close, {} } } },
            "Disconnected", "server sent close frame" },
        { "reset",
            { std::nullopt, { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Reset, {} } } },
            "Disconnected", nullptr },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        start({ c.script });
        auto events = run_session(config());
        std::vector<std::string> expected = { "Connected 7001", "Reconnecting 2s 1/2", "Reconnecting 4s 2/2", c.last };
        EXPECT_EQ(events, expected);
        EXPECT_EQ(push->connections().size(), 3u);
        if (c.log_line) {
            EXPECT_TRUE(logged(c.log_line));
        }
        push.reset();
        web.reset();
    }
}

TEST_F(LiveFlow, SessionsThatDeliveredFramesStartTheCountAfresh)
{
    fakes::ScriptedResponse batch { { { "WebcastChatMessage", fakes::chat_payload("ann", "again") } }, false, {} };
    PushScript session { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Send, fakes::msg_frame(batch, false) },
            { Kind::Close, {} } } };
    PushScript refused { fakes::FakeHttpResponse { 500, "Internal Server Error", {}, {} }, {} };
    start({ session, session, session, refused });
    auto settings = config();
    settings.max_retries = 1;
    auto events = run_session(settings);
    std::vector<std::string> expected = {
        "Connected 7001",
        "Chat ann: again",
        "Reconnecting 2s 1/1",
        "Chat ann: again",
        "Reconnecting 2s 1/1",
        "Chat ann: again",
        "Reconnecting 2s 1/1",
        "Disconnected: invalid response: handshake rejected: msg=? status=?",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(LiveFlow, AnUnansweredUpgradeEndsTheAttemptAtTheTimeLimit)
{
    PushScript silent;
    silent.hold_upgrade = true;
    start({ silent });
    auto settings = config();
    settings.timeout = std::chrono::milliseconds(1500);
    settings.max_retries = 0;
    auto events = run_session(settings);
    EXPECT_EQ(events, (std::vector<std::string> { "Connected 7001", "Disconnected: websocket: upgrade timed out" }));
    EXPECT_TRUE(logged("websocket error: websocket: upgrade timed out"));
}

TEST_F(LiveFlow, AnUpgradeAnswerNamingWhatWasNotAskedForFailsTheAttempt)
{
    struct Case {
        HttpHeader answered;
        char const* error;
    };
    for (auto const& [answered, error] : std::initializer_list<Case> {
             { { "Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits" },
                 "the upgrade answer names Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits, "
                 "which the client did not ask for" },
             { { "sec-websocket-protocol", "chat" },
                 "the upgrade answer names Sec-WebSocket-Protocol: chat, which the client did not ask for" },
         }) {
        SCOPED_TRACE(answered.name);
        logs.clear();
        PushScript script { std::nullopt,
            { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Silence, {} } } };
        script.upgrade_headers = { answered };
        start({ script });
        auto settings = config();
        settings.max_retries = 0;
        auto events = run_session(settings);
        EXPECT_EQ(
            events, (std::vector<std::string> { "Connected 7001", fmt::format("Disconnected: websocket: {}", error) }));
        EXPECT_TRUE(logged(fmt::format("websocket error: websocket: {}", error)));
        // The client never spoke on the channel it refused.
        EXPECT_TRUE(push->connections().at(0).received.empty());
        push.reset();
        web.reset();
    }
    // An empty header names nothing.
    PushScript empty { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Close, {} } } };
    empty.upgrade_headers = { { "Sec-WebSocket-Extensions", "" } };
    start({ empty });
    auto settings = config();
    settings.max_retries = 0;
    EXPECT_EQ(run_session(settings), (std::vector<std::string> { "Connected 7001", "Disconnected" }));
}

TEST_F(LiveFlow, HeartbeatsFollowEveryIntervalWhileTheServerIsQuiet)
{
    start(
        { { std::nullopt, { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Silence, {} } } } });
    auto settings = config();
    settings.max_retries = 0;
    settings.heartbeat_interval = std::chrono::milliseconds(50);
    settings.stale_timeout = std::chrono::milliseconds(600);
    EXPECT_EQ(run_session(settings), (std::vector<std::string> { "Connected 7001", "Disconnected" }));
    auto types = received_types(push->connections().at(0));
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[1], "im_enter_room");
    EXPECT_TRUE(std::all_of(types.begin() + 2, types.end(), [](auto const& type) { return type == "hb"; }));
    EXPECT_TRUE(logged("stale: no data for 600ms, closing"));
}

TEST_F(LiveFlow, BlockedDeviceRetriesAfterTwoSecondsWithAFreshIdentity)
{
    start({ { fakes::FakeHttpResponse { 403, "Forbidden", { { "Handshake-Msg", "DEVICE_BLOCKED" } }, {} }, {} } });
    auto settings = config();
    settings.max_retries = 3;
    auto events = run_session(settings);
    std::vector<std::string> expected = {
        "Connected 7001",
        "Reconnecting 2s 1/3",
        "Reconnecting 2s 2/3",
        "Reconnecting 2s 3/3",
        "Disconnected: device blocked \u2014 ttwid was flagged, fetch a fresh one",
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(logged("DEVICE_BLOCKED \u2014 rotating ttwid + UA"));
    auto requests = web->requests();
    EXPECT_EQ(std::ranges::count(requests, std::string("/@alice/live"), &fakes::FakeHttpRequest::target), 4)
        << "a cookie per attempt";
    std::set<std::string> keys;
    for (auto const& connection : push->connections()) {
        for (auto const& header : connection.headers) {
            if (header.name == "Sec-WebSocket-Key")
                keys.insert(header.value);
        }
    }
    EXPECT_EQ(keys.size(), 4u);
}

TEST_F(LiveFlow, DroppingTheHandleClosesTheSocket)
{
    fakes::ScriptedResponse batch { { { "WebcastChatMessage", fakes::chat_payload("ann", "hi") } }, false, {} };
    start({ { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Send, fakes::msg_frame(batch, true) },
            { Kind::Silence, {} } } } });
    auto settings = config();
    settings.heartbeat_interval = std::chrono::seconds(60);
    settings.stale_timeout = std::chrono::seconds(60);

    // Returns once the connection task has ended, which only the dropped handle causes here.
    auto events = run_session(settings, 2);

    EXPECT_EQ(events, (std::vector<std::string> { "Connected 7001", "Chat ann: hi" }));
    EXPECT_TRUE(push->wait_for_client_gone(0, std::chrono::seconds(10)));
    EXPECT_EQ(push->connections().size(), 1u);
}

TEST_F(LiveFlow, TunnelsThroughTheProxyWithoutCredentials)
{
    fakes::ScriptedResponse batch { { { "WebcastChatMessage", fakes::chat_payload("ann", "via proxy") } }, false, {} };
    start({ { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Send, fakes::msg_frame(batch, false) },
            { Kind::Close, {} } } } });
    fakes::FakeConnectProxy proxy({ "HTTP/1.1 200 Connection established\r\n\r\n" }, push->port());
    auto settings = config();
    settings.max_retries = 0;
    settings.proxy_url = fmt::format("http://user:secret@127.0.0.1:{}", proxy.port());

    auto events = run_session(settings);

    EXPECT_EQ(events, (std::vector<std::string> { "Connected 7001", "Chat ann: via proxy", "Disconnected" }));
    auto requests = proxy.requests();
    auto tunnel
        = std::ranges::find(requests, std::string("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"));
    EXPECT_NE(tunnel, requests.end()) << fmt::format("{}", fmt::join(requests, " | "));
    EXPECT_TRUE(push->connections().at(0).problems.empty());
}

TEST_F(LiveFlow, PushServerMustPresentATrustedCertificate)
{
    start({ { std::nullopt, { { Kind::ExpectHeartbeat, {} }, { Kind::Close, {} } } } });
    auto settings = config();
    settings.service.extra_ca_file = certificates.unrelated_ca_file();
    auto outcome = run_coroutine([](LiveClientConfig settings, std::string host) -> asio::awaitable<std::string> {
        auto channel
            = std::make_shared<LiveEventChannel>(co_await asio::this_coro::executor, LIVE_EVENT_CHANNEL_CAPACITY);
        auto address = build_ws_url(host, "7001", "UTC", settings);
        ConnectSettings connect_settings { settings.service, std::chrono::seconds(5) };
        std::string user_agent(USER_AGENT_POOL[0]);
        std::optional<std::string> no_proxy;
        std::string cookie = "ttwid=x";
        std::string room_id = "7001";
        std::string accept_language = "id-ID,id;q=0.9";
        auto session = connect_once(address, cookie, user_agent, room_id, accept_language, channel, no_proxy,
            settings.heartbeat_interval, settings.stale_timeout, connect_settings);
        auto ended = co_await std::move(session);
        co_return ended ? std::string("connected") : ended.error().text();
    }(settings, push->host()));
    EXPECT_TRUE(outcome.starts_with("websocket: TLS error: ")) << outcome;
}

TEST_F(LiveFlow, LookupFailureStartsNothing)
{
    start({ {} });
    lookup_reply = R"({"statusCode":19881007})";
    EXPECT_EQ(run_session(config()), (std::vector<std::string> { "error: user not found: alice" }));
    lookup_reply = "<html>busy</html>";
    auto events = run_session(config());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("error: json: expected value")) << events[0];
    EXPECT_TRUE(push->connections().empty());
}

class CookieFetch : public ::testing::Test {
protected:
    CookieFetch()
        : web(certificates, [this](fakes::FakeHttpRequest const& request) {
            std::lock_guard lock(mutex);
            auto found = pages.find(request.target);
            return found == pages.end() ? fakes::FakeHttpResponse { 404, "Not Found", {}, "missing" } : found->second;
        })
    {
        service.web_origin = web.origin();
        service.extra_ca_file = certificates.ca_file();
    }

    LiveResult<std::string> fetch(std::optional<std::string> name = std::string("@alice"))
    {
        return fetch_ttwid_blocking(std::chrono::seconds(5), name, std::string("UA/test"), std::nullopt, service);
    }

    fakes::TestCertificates certificates;
    std::mutex mutex;
    std::map<std::string, fakes::FakeHttpResponse> pages;
    fakes::FakeWebServer web;
    LiveServiceSettings service;
};

TEST_F(CookieFetch, TakesTheFirstUsableSetCookie)
{
    pages["/@alice/live"] = { 200, "OK",
        { { "Set-Cookie", "ttwid=; Path=/" }, { "Set-Cookie", "TTWID=abc" }, { "Set-Cookie", "ttwid=caf\xC3\xA9" },
            { "Set-Cookie", "ttwid=good; Path=/; HttpOnly" }, { "Set-Cookie", "ttwid=later" } },
        "body" };
    EXPECT_EQ(fetch().value(), "good");
    auto requests = web.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "UA/test");
}

TEST_F(CookieFetch, RedirectAnswersCountAndAreNotFollowed)
{
    pages["/explore"] = { 302, "Found", { { "Location", "/elsewhere" }, { "Set-Cookie", "ttwid=moved" } }, {} };
    EXPECT_EQ(fetch(std::string("@")).value(), "moved");
    EXPECT_EQ(web.requests().size(), 1u);
}

TEST_F(CookieFetch, ListsEveryPageWhenNoneSetsTheCookie)
{
    pages["/"] = { 200, "OK", { { "Set-Cookie", "other=1" } }, "root" };
    auto result = fetch();
    ASSERT_FALSE(result);
    auto origin = web.origin();
    EXPECT_EQ(result.error().text(),
        fmt::format("invalid response: no ttwid cookie in 127.0.0.1 responses (attempts: {0}/@alice/live -> http 404 "
                    "Not Found, "
                    "{0}/explore -> http 404 Not Found, {0}/foryou -> http 404 Not Found, {0}/login -> http 404 Not "
                    "Found, {0}/ -> http 200 OK)",
            origin));
}

TEST_F(CookieFetch, UnreachablePagesBecomeRecords)
{
    service.web_origin = "https://127.0.0.1:1";
    auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("https://127.0.0.1:1/explore -> request error: "), std::string::npos)
        << result.error().text();
}

TEST_F(CookieFetch, UntrustedCertificateIsARequestError)
{
    service.extra_ca_file = certificates.unrelated_ca_file();
    pages["/@alice/live"] = { 200, "OK", { { "Set-Cookie", "ttwid=x" } }, {} };
    auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("/@alice/live -> request error: "), std::string::npos);
}

TEST(HttpClientWrapper, CapsBodiesRefusesOtherSchemesAndBadProxies)
{
    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, [](fakes::FakeHttpRequest const&) {
        return fakes::FakeHttpResponse { 200, "OK", {}, std::string(100, 'x') };
    });
    HttpClientOptions options;
    options.extra_ca_file = certificates.ca_file();
    options.max_response_bytes = 10;
    options.default_headers = { { "Referer", "https://ref.example/" } };
    options.user_agent = "UA/1";
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client);
    auto capped = client->get(web.origin() + "/big");
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().text(), "response body exceeds 10 bytes");
    EXPECT_EQ(web.requests().at(0).header("Referer"), "https://ref.example/");
    EXPECT_EQ(web.requests().at(0).header("User-Agent"), "UA/1");
    EXPECT_FALSE(client->get("ftp://127.0.0.1/file"));
    EXPECT_FALSE(client->get("file:///etc/passwd"));

    options.proxy_url = "http://user:secret@127.0.0.1:1";
    auto unreachable = HttpClient::create(options)->get(web.origin() + "/");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text().find("secret"), std::string::npos) << unreachable.error().text();

    options.proxy_url = "not a url at all:::";
    auto refused = HttpClient::create(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().find("not a url"), std::string::npos);
    EXPECT_EQ(redact_url_credentials("http://user:pw@host:1/x"), "http://***@host:1/x");
    EXPECT_EQ(http_reason_phrase(302), "Found");
    EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

TEST(HttpClientWrapper, HonoursUpperCaseHttpProxyForPlainHttp)
{
    fakes::FakeConnectProxy proxy({ "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n" }, std::nullopt);
    setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    auto client = HttpClient::create({});
    auto response = client->get("http://origin.invalid/page");
    unsetenv("HTTP_PROXY");
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 204);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://origin.invalid/page HTTP/1.1\r\n"));
}

// "open", or the error text; the socket is closed before its io_context goes away.
asio::awaitable<std::string> tunnel_outcome(std::string proxy_url, std::string ws_host)
{
    auto opening = open_proxy_tunnel(std::move(proxy_url), std::move(ws_host), std::chrono::seconds(5));
    auto tunnel = co_await std::move(opening);
    co_return tunnel ? std::string("open") : tunnel.error().text();
}

TEST(ProxyTunnel, JudgesTheProxysAnswer)
{
    std::string exact = "HTTP/1.1 200 OK\r\nX-Pad: ";
    exact += std::string(4096 - exact.size() - 4, 'p') + "\r\n\r\n";
    struct Case {
        std::vector<std::string> chunks;
        std::string expected; // "open" or the error text
    };
    std::vector<Case> cases = {
        { { "HTTP/1.1 200 Connection established\r\n\r\n" }, "open" },
        { { "HTTP/1.1 200 Conn", "ection established\r\n\r", "\n" }, "open" },
        { { exact }, "open" },
        { { std::string(4096, 'a') }, "invalid response: proxy response headers too large" },
        { { "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n" },
            "invalid response: proxy CONNECT failed: HTTP/1.0 407 Proxy Authentication Required" },
        { { "HTTP/1.1 502 Bad Gateway 200\r\n\r\n" },
            "invalid response: proxy CONNECT failed: HTTP/1.1 502 Bad Gateway 200" },
        { {}, "invalid response: proxy closed connection during CONNECT handshake" },
    };
    for (auto const& c : cases) {
        fakes::FakeConnectProxy proxy(c.chunks, std::nullopt);
        auto url = fmt::format("http://user:secret@127.0.0.1:{}/ignored", proxy.port());
        EXPECT_EQ(run_coroutine(tunnel_outcome(url, "push.example:9443")), c.expected);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0], "CONNECT push.example:443 HTTP/1.1\r\nHost: push.example:443\r\n\r\n");
    }
    EXPECT_TRUE(run_coroutine(tunnel_outcome("http://127.0.0.1:1", "h")).starts_with("io: "));
}

}
}
