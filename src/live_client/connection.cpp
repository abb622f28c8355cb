/*
 * Keeps a live room connected: each pass fetches a ttwid, opens one WebSocket session, waits a
 * while and starts over until the retry limit is passed. connect_with_retry owns the loop and the
 * attempt count. connect_once makes a single attempt as a chain of steps (address check, upgrade
 * request, direct or proxied TCP connect, handshake, frame loop), and the first step that fails
 * ends it with its error. Failures travel as LiveResult values, which the retry loop turns into
 * log lines, a delay and the events on the channel.
 */
#include "live_client/connection.hpp"

#include "live_client/browser.hpp"
#include "live_client/proxy_tunnel.hpp"
#include "live_client/session_cookie.hpp"
#include "live_client/ws_client.hpp"
#include "live_client/ws_request.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::live {

namespace {

void log(LiveServiceSettings const& service, LogLevel level, std::string_view text)
{
    emit_log(service, level, LOG_TARGET, text);
}

}

std::uint64_t backoff_seconds(std::uint32_t attempt, bool quick_retry)
{
    if (quick_retry)
        return 2;
    // This return also bounds the shift below, where attempt is at most 4: 0 to 4 give 1, 2, 4, 8
    // and 16 seconds, and 5 gives 30 instead of 32.
    if (attempt >= 5)
        return 30;
    return std::min<std::uint64_t>(std::uint64_t { 1 } << attempt, 30);
}

asio::awaitable<LiveResult<WsLoopEnd>> connect_once(std::string address, std::string cookie_header,
    std::string user_agent, std::string room_id, std::string accept_language, std::shared_ptr<LiveEventChannel> sender,
    std::optional<std::string> proxy_url, std::chrono::nanoseconds heartbeat_interval,
    std::chrono::nanoseconds stale_timeout, ConnectSettings settings)
{
    auto host = check_ws_url(address);
    if (!host)
        co_return std::unexpected(host.error());
    auto request = build_upgrade_request(address, user_agent, accept_language, cookie_header, settings.service);
    if (!request)
        co_return std::unexpected(request.error());
    // The scheme decides both whether the handshake uses TLS and which default port goes to
    // split_host_port.
    bool tls = address.starts_with("wss://");
    auto authority = split_host_port(*host, tls ? 443 : 80);
    if (!authority)
        co_return fail_live(LiveClientError::invalid_url("no host in url"));

    auto limit = settings.step_time_limit;
    // A tcp::socket cannot be built without an executor, so the result starts as an error that
    // both branches replace.
    LiveResult<tcp::socket> socket = fail_live(LiveClientError::io("not connected"));
    if (proxy_url) {
        auto tunnel = open_proxy_tunnel(*proxy_url, *host, limit);
        socket = co_await std::move(tunnel);
    } else {
        auto connecting = with_time_limit(tcp_connect(authority->host, authority->port), limit);
        auto connected = co_await std::move(connecting);
        // There are two layers here: an empty `connected` means that the time ran out, otherwise
        // it holds the connect's own result, which may still be an error and is checked below.
        socket = connected ? std::move(*connected) : fail_live(LiveClientError::io("connect timed out"));
    }
    if (!socket)
        co_return std::unexpected(socket.error());

    // The socket leads to the host by now, directly or through the tunnel, so the handshake is
    // given authority->host and not the proxy's name.
    auto handshake
        = ws_handshake(std::move(*socket), *request, tls, authority->host, settings.service.extra_ca_file, limit);
    auto upgraded = co_await std::move(handshake);
    auto outcome = check_handshake_response(std::move(upgraded));
    if (!outcome)
        co_return std::unexpected(outcome.error());
    auto loop = run_ws_loop(std::move(*outcome), std::move(room_id), heartbeat_interval, stale_timeout,
        std::move(sender), settings.service);
    auto ended = co_await std::move(loop);
    co_return ended;
}

asio::awaitable<void> connect_with_retry(
    LiveClientConfig config, std::string room_id, std::shared_ptr<LiveEventChannel> sender)
{
    // This refers into `config`, which the coroutine frame owns, so it stays valid across every
    // co_await below.
    auto const& service = config.service;
    auto time_zone = detect_time_zone();
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
    auto executor = co_await asio::this_coro::executor;

    while (true) {
        // Without a configured user agent each attempt picks one anew. The same text goes to the
        // ttwid fetch and to the upgrade request, so the two agree within an attempt.
        auto user_agent = config.user_agent ? *config.user_agent : std::string(pick_user_agent());
        bool quick_retry = false;
        bool delivered = false;

        // Every argument of a coroutine call is a ready object of the parameter's type: g++ 12
        // destroys converted or braced temporaries of such calls twice.
        std::optional<std::string> cookie_user = config.unique_id;
        std::optional<std::string> cookie_user_agent = user_agent;
        auto fetching = fetch_ttwid(config.timeout, cookie_user, cookie_user_agent, config.proxy_url, service);
        auto ttwid = co_await std::move(fetching);
        if (!ttwid) {
            auto text = fmt::format("ttwid fetch failed: {}", ttwid.error().text());
            log(service, LogLevel::Error, text);
            last_error = text;
        } else {
            auto address = build_ws_url(service.ws_host(config.server_region), room_id, time_zone, config);
            auto cookie_header = build_cookie_header(*ttwid, config.cookie);
            auto accept_language = build_accept_language(config);
            // config.timeout limits each step on its own, so a whole attempt may take several
            // times as long.
            ConnectSettings connect_settings { service, config.timeout };
            auto session = connect_once(std::move(address), std::move(cookie_header), user_agent, room_id,
                std::move(accept_language), sender, config.proxy_url, config.heartbeat_interval, config.stale_timeout,
                connect_settings);
            auto ended = co_await std::move(session);
            // Each attempt either clears or replaces last_error, so the final Disconnected tells
            // how the last attempt ended and not an older failure.
            if (ended) {
                last_error.reset();
                delivered = ended->received_push_frame;
            } else if (ended.error().kind() == LiveClientError::Kind::DeviceBlocked) {
                quick_retry = true;
                log(service, LogLevel::Warn, "DEVICE_BLOCKED \u2014 rotating ttwid + UA");
                last_error = ended.error().text();
            } else {
                log(service, LogLevel::Error, fmt::format("websocket error: {}", ended.error().text()));
                last_error = ended.error().text();
            }
        }

        // The reset comes before the increment, so the drop after a good session counts as attempt
        // 1. With max_retries 3, failures in a row wait 2, 4 and 8 seconds, and the fourth ends
        // the task.
        if (delivered)
            attempts = 0;
        ++attempts;
        if (attempts > config.max_retries) {
            log(service, LogLevel::Info, fmt::format("max retries ({}) exceeded", config.max_retries));
            LiveEvent disconnected = webcast::events::Disconnected { last_error };
            co_await sender->async_send(boost::system::error_code {}, std::move(disconnected), use_tuple);
            co_return;
        }
        auto delay = backoff_seconds(attempts, quick_retry);
        LiveEvent reconnecting = webcast::events::Reconnecting { delay, attempts, config.max_retries };
        co_await sender->async_send(boost::system::error_code {}, std::move(reconnecting), use_tuple);
        log(service, LogLevel::Info,
            fmt::format("reconnecting in {}s (attempt {}/{})", delay, attempts, config.max_retries));
        // The length of a backoff second is a setting: the real wait is that length times `delay`,
        // while the event and the log give the bare number.
        asio::steady_timer wait(
            executor, std::chrono::duration_cast<asio::steady_timer::duration>(service.backoff_second * delay));
        // Unlike the sends above, this wait throws when it is cancelled, which leaves the loop
        // instead of starting another attempt.
        co_await wait.async_wait(asio::use_awaitable);
    }
}

}
