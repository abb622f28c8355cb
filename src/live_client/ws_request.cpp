/*
 * Builds the address and HTTP upgrade request that open the push channel, and turns a failed
 * upgrade into the client's own error. build_ws_url makes the address; build_upgrade_request
 * checks it and adds a new random key and the headers; serialize_upgrade_request writes the result
 * as text. That last step pastes values in unescaped, so it relies on the checks made by the step
 * before. If the server refuses, judge_ws_client_error picks the error from the response headers.
 */
#include "live_client/ws_request.hpp"

#include "common/app_error.hpp"
#include "live_client/detail/random.hpp"
#include "live_client/ws_frame.hpp"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace vanto::live {

namespace {

constexpr std::string_view WS_PATH = "/webcast/im/ws_proxy/ws_reuse_supplement/?";

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// A CR or LF in a value would end its header line early and turn the rest into another header.
// Bytes from 0x80 up pass; the unsigned loop variable matters, since a signed char would make them
// negative and so below 0x20.
bool is_valid_header_value(std::string_view value)
{
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

std::string random_last_rtt()
{
    // Some standard libraries can round this up to exactly 1.0, so that case is folded to 0. A u
    // of 0.5 gives "150.000"; values just below 1 can still round to "200.000" in the text.
    auto u = std::generate_canonical<double, 53>(detail::thread_random());
    if (u >= 1.0)
        u = 0.0;
    return fmt::format("{:.3f}", 100.0 + 100.0 * u);
}

}

// Works byte by byte, so a UTF-8 character can become several escapes: "é" gives %C3%A9, and
// "Europe/Paris" gives Europe%2FParis.
std::string percent_encode(std::string_view text)
{
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c))
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

// Values are left unencoded here; build_query_string escapes them and keeps this order. last_rtt
// is drawn anew on each call, so two calls with the same arguments can give different addresses.
QueryPairs build_ws_query_pairs(std::string_view room_id, std::string_view time_zone, LiveClientConfig const& config)
{
    auto const& language = config.language;
    return {
        { "version_code", "180800" },
        { "device_platform", "web" },
        { "cookie_enabled", "true" },
        { "screen_width", "1920" },
        { "screen_height", "1080" },
        { "browser_language", fmt::format("{}-{}", language, config.region) },
        { "browser_platform", "Linux x86_64" },
        { "browser_name", "Mozilla" },
        { "browser_version", "5.0 (X11)" },
        { "browser_online", "true" },
        { "tz_name", std::string(time_zone) },
        { "app_name", "tiktok_web" },
        { "sup_ws_ds_opt", "1" },
        { "update_version_code", "2.0.0" },
        { "compress", config.compress ? "gzip" : "" },
        { "webcast_language", language },
        { "ws_direct", "1" },
        { "aid", "1988" },
        { "live_id", "12" },
        { "app_language", language },
        { "client_enter", "1" },
        { "room_id", std::string(room_id) },
        { "identity", "audience" },
        { "history_comment_count", "6" },
        { "last_rtt", random_last_rtt() },
        { "heartbeat_duration", "10000" },
        { "resp_content_type", "protobuf" },
        { "did_rule", "3" },
    };
}

std::vector<std::string> build_query_string(QueryPairs const& pairs)
{
    std::vector<std::string> items;
    items.reserve(pairs.size());
    for (auto const& [key, value] : pairs)
        items.push_back(fmt::format("{}={}", percent_encode(key), percent_encode(value)));
    return items;
}

std::string build_ws_url(
    std::string_view host, std::string_view room_id, std::string_view time_zone, LiveClientConfig const& config)
{
    auto items = build_query_string(build_ws_query_pairs(room_id, time_zone, config));
    return fmt::format("wss://{}{}{}", host, WS_PATH, fmt::join(items, "&"));
}

std::string build_accept_language(LiveClientConfig const& config)
{
    // Language "en" and region "US" give "en-US,en;q=0.9".
    return fmt::format("{}-{},{};q=0.9", config.language, config.region, config.language);
}

std::string generate_websocket_key()
{
    std::string bytes(16, '\0');
    // Drawn as int because the standard does not allow char types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : bytes)
        b = static_cast<char>(byte(detail::thread_random()));
    return base64_encode(bytes);
}

LiveResult<std::string> check_ws_url(std::string_view address)
{
    std::string_view rest;
    if (address.starts_with("wss://"))
        rest = address.substr(6);
    else if (address.starts_with("ws://"))
        rest = address.substr(5);
    else
        return fail_live(LiveClientError::invalid_url("not a ws/wss url"));
    auto host = rest.substr(0, rest.find('/'));
    if (host.empty())
        return fail_live(LiveClientError::invalid_url("no host in url"));
    return std::string(host);
}

std::string sanitize_header_value(std::vector<HttpHeader> const& headers, std::string_view name)
{
    // The first header with this name decides, whatever its case; later ones are not read. One
    // unprintable byte replaces the whole value with "?", while an empty value is returned as it
    // is.
    for (auto const& header : headers) {
        if (!boost::beast::iequals(header.name, name))
            continue;
        for (unsigned char c : header.value) {
            if (c != '\t' && (c < 0x20 || c > 0x7E))
                return "?";
        }
        return header.value;
    }
    return "?";
}

std::string build_cookie_header(std::string_view ttwid, std::optional<std::string> const& extra_cookie)
{
    if (extra_cookie)
        return fmt::format("ttwid={}; {}", ttwid, *extra_cookie);
    return fmt::format("ttwid={}", ttwid);
}

LiveResult<UpgradeRequest> build_upgrade_request(std::string_view address, std::string_view user_agent,
    std::string_view accept_language, std::string_view cookie_header, LiveServiceSettings const& service)
{
    auto host = TRY(check_ws_url(address));
    UpgradeRequest request;
    request.address = std::string(address);
    // The server's accept value is derived from this exact text, so request.key and the
    // Sec-WebSocket-Key header must stay the same.
    request.key = generate_websocket_key();
    request.headers = {
        { "Host", host },
        { "Upgrade", "websocket" },
        { "Connection", "Upgrade" },
        { "Sec-WebSocket-Key", request.key },
        { "Sec-WebSocket-Version", "13" },
        { "User-Agent", std::string(user_agent) },
        { "Referer", service.web_origin + "/" },
        { "Origin", service.web_origin },
        { "Accept-Language", std::string(accept_language) },
        { "Accept-Encoding", "gzip, deflate" },
        { "Cache-Control", "no-cache" },
        { "Cookie", std::string(cookie_header) },
    };
    for (auto const& header : request.headers) {
        // The value itself stays out of the text: it may be the session cookie.
        if (!is_valid_header_value(header.value))
            return fail_live(LiveClientError::invalid_response(
                fmt::format("ws request build: invalid value for header {}", header.name)));
    }
    return request;
}

std::string serialize_upgrade_request(UpgradeRequest const& request)
{
    std::string_view rest = request.address;
    rest.remove_prefix(rest.find("://") + 3);
    auto slash = rest.find('/');
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    std::string text = fmt::format("GET {} HTTP/1.1\r\n", target);
    for (auto const& header : request.headers)
        text += fmt::format("{}: {}\r\n", header.name, header.value);
    text += "\r\n";
    return text;
}

LiveClientError judge_ws_client_error(WsClientError const& error)
{
    if (!error.refusal)
        return LiveClientError::websocket(error.text);
    auto message = sanitize_header_value(error.refusal->headers, "Handshake-Msg");
    if (message == "DEVICE_BLOCKED")
        return LiveClientError::device_blocked();
    // This is the server's Handshake-Status header, not the HTTP status held in the refusal.
    // Without either header the text ends in "msg=? status=?".
    auto status = sanitize_header_value(error.refusal->headers, "Handshake-Status");
    return LiveClientError::invalid_response(fmt::format("handshake rejected: msg={} status={}", message, status));
}

}
