/*
 * Runs loopback servers that take the place of web, cloud and push services and of an HTTP proxy.
 * Each reads a request head up to the blank line, records it under its mutex and answers from a
 * route, a script or fixed chunks that the test supplied. The web, cloud and push servers share
 * parse_request_head and serialize_response. The push server also checks the upgrade request and
 * then plays its script step by step over WebSocket frames. It notes a client's deviations as
 * problems in the connection's record, for the test to read afterwards.
 */
#include "fakes/fake_services.hpp"

#include "fakes/push_frames.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <thread>

namespace vanto::fakes {

namespace {

// The casts matter: std::tolower is undefined for a negative value, which a plain char above 127
// can be.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}

// Splits the request line at its first and last space: "GET /a?b=1 HTTP/1.1" gives the method
// "GET" and the target "/a?b=1", and the version is dropped. Headers keep their order, spelling
// and duplicates, which the push server's check of header names depends on.
std::optional<FakeHttpRequest> parse_request_head(std::string_view head)
{
    FakeHttpRequest request;
    auto line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    auto first_space = line.find(' ');
    auto second_space = line.rfind(' ');
    // Fewer than two spaces make no request line: with a single space, the first and the last are
    // the same.
    if (first_space == std::string_view::npos || second_space == first_space)
        return std::nullopt;
    request.method = std::string(line.substr(0, first_space));
    request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
    auto rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        auto header_line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = header_line.find(':');
        if (colon == std::string_view::npos)
            continue;
        request.headers.push_back(
            { std::string(trim(header_line.substr(0, colon))), std::string(trim(header_line.substr(colon + 1))) });
    }
    return request;
}

// Adds the length and "Connection: close" itself, so a route leaves both out. The body comes last
// in the text, which FakeCloud relies on to cut a reply short.
std::string serialize_response(FakeHttpResponse const& response)
{
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
    for (auto const& header : response.headers)
        text += fmt::format("{}: {}\r\n", header.name, header.value);
    text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
    text += response.body;
    return text;
}

namespace {

// The next frame a client sent; nothing when the client went away or broke framing.
std::optional<live::WsFrame> read_client_frame(FakeStream& stream)
{
    while (true) {
        // Three results are told apart: broken framing (no value), a frame not complete yet (an
        // empty inner value, so more is read) and a whole frame. Client frames have to be masked,
        // as the WebSocket protocol demands.
        auto parsed = live::parse_ws_frame(stream.buffer(), live::MAX_WS_MESSAGE_BYTES, live::ExpectMask::Masked);
        if (!parsed)
            return std::nullopt;
        if (*parsed) {
            // Takes just this frame's bytes away; a following frame that came in the same read
            // stays for the next call.
            stream.buffer().erase(0, (*parsed)->consumed);
            return std::move((*parsed)->frame);
        }
        if (!stream.fill())
            return std::nullopt;
    }
}

}

// The order counts as well as the names: the push server compares the whole sequence, so a
// missing, added or moved key is recorded as a problem.
std::array<std::string_view, 28> const PUSH_QUERY_KEYS = {
    "version_code",
    "device_platform",
    "cookie_enabled",
    "screen_width",
    "screen_height",
    "browser_language",
    "browser_platform",
    "browser_name",
    "browser_version",
    "browser_online",
    "tz_name",
    "app_name",
    "sup_ws_ds_opt",
    "update_version_code",
    "compress",
    "webcast_language",
    "ws_direct",
    "aid",
    "live_id",
    "app_language",
    "client_enter",
    "room_id",
    "identity",
    "history_comment_count",
    "last_rtt",
    "heartbeat_duration",
    "resp_content_type",
    "did_rule",
};

// Compared in order and with their exact case, unlike FakeHttpRequest::header(), so "host" in
// place of "Host" is a problem.
std::array<std::string_view, 12> const PUSH_HEADER_NAMES = {
    "Host",
    "Upgrade",
    "Connection",
    "Sec-WebSocket-Key",
    "Sec-WebSocket-Version",
    "User-Agent",
    "Referer",
    "Origin",
    "Accept-Language",
    "Accept-Encoding",
    "Cache-Control",
    "Cookie",
};

// Gives the value of the first header with that name; one sent twice has to be looked for in
// `headers`.
std::optional<std::string> FakeHttpRequest::header(std::string_view name) const
{
    for (auto const& header : headers) {
        if (equals_ignoring_case(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

// Targets other than the room request get an empty 200 reply that sets the cookie.
FakeHttpResponse live_room_web_route(FakeHttpRequest const& request)
{
    FakeHttpResponse response;
    if (request.target.starts_with("/api-live/user/room"))
        response.body = LIVE_ROOM_REPLY;
    else
        response.headers.push_back({ "Set-Cookie", "ttwid=abc123; Path=/; HttpOnly" });
    return response;
}

FakeWebServer::FakeWebServer(TestCertificates const& certificates, Route route)
    : m_route(std::move(route))
    , m_server(UseTls::Yes, &certificates, [this](FakeStream& stream, std::size_t) {
        auto head = stream.read_until("\r\n\r\n");
        if (!head)
            return;
        auto request = parse_request_head(*head);
        if (!request)
            return;
        {
            // Recorded before the reply is written, so a client that has its answer finds the
            // request in requests(). The lock ends before the route runs, so that a route may call
            // requests() itself without a deadlock.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(*request);
        }
        stream.write(serialize_response(m_route(*request)));
    })
{
}

std::string FakeWebServer::origin() const { return fmt::format("https://127.0.0.1:{}", m_server.port()); }

std::vector<FakeHttpRequest> FakeWebServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

FakeCloud::FakeCloud(UseTls tls, TestCertificates const* certificates, Route route)
    : m_route(std::move(route))
    , m_tls(tls == UseTls::Yes)
    , m_server(tls, certificates, [this](FakeStream& stream, std::size_t) {
        auto head = stream.read_until("\r\n\r\n");
        if (!head)
            return;
        auto request = parse_request_head(*head);
        if (!request)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(*request);
        }
        auto reply = m_route(*request);
        // Sends nothing and keeps reading until the client goes away, so the client's own time-out
        // has to end the exchange.
        if (reply.delivery == ReplyDelivery::Stall) {
            while (stream.fill()) { }
            return;
        }
        auto text = serialize_response(reply.response);
        // Drops half of the body while Content-Length still names all of it: for a body of 100
        // bytes, 50 are sent and 100 are announced. A body of 0 or 1 bytes is not shortened.
        if (reply.delivery == ReplyDelivery::Cut)
            text.resize(text.size() - reply.response.body.size() / 2);
        stream.write(text);
    })
{
}

std::string FakeCloud::base_url() const
{
    return fmt::format("{}://127.0.0.1:{}", m_tls ? "https" : "http", m_server.port());
}

std::vector<FakeHttpRequest> FakeCloud::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Compares the whole target, including any query string.
std::size_t FakeCloud::count_of(std::string_view target) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(m_requests, [&](auto const& request) { return request.target == target; }));
}

FakePushServer::FakePushServer(TestCertificates const& certificates, std::vector<PushScript> scripts)
    : m_scripts(std::move(scripts))
    , m_server(UseTls::Yes, &certificates, [this](FakeStream& stream, std::size_t index) { serve(stream, index); })
{
}

std::string FakePushServer::host() const { return fmt::format("127.0.0.1:{}", m_server.port()); }

std::vector<PushConnectionRecord> FakePushServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

// The size is tested first because the connection may not have been made yet. client_gone is also
// set when the server itself refuses or resets, so it marks the end of a script as much as the
// client's leaving.
bool FakePushServer::wait_for_client_gone(std::size_t index, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(
        lock, limit, [&] { return m_connections.size() > index && m_connections[index].client_gone; });
}

// Runs one connection from start to end: records the request, checks its path, query keys and
// header names, upgrades it and plays the script. Each way out sets client_gone, which
// wait_for_client_gone waits for.
void FakePushServer::serve(FakeStream& stream, std::size_t)
{
    std::size_t record_index = 0;
    // Looks the record up by index each time, under the lock: another connection may make the
    // vector grow, and a kept reference would then dangle. Each change wakes the waiting tests.
    auto record = [&](auto&& change) {
        std::lock_guard lock(m_mutex);
        change(m_connections[record_index]);
        m_changed.notify_all();
    };
    auto problem
        = [&](std::string text) { record([&](PushConnectionRecord& r) { r.problems.push_back(std::move(text)); }); };
    {
        std::lock_guard lock(m_mutex);
        record_index = m_connections.size();
        m_connections.emplace_back();
    }
    // The last script serves all later connections: with two scripts, connections 0, 1 and 2 get
    // scripts 0, 1 and 1. The list has to hold at least one.
    auto const& script = m_scripts[std::min(record_index, m_scripts.size() - 1)];
    auto head = stream.read_until("\r\n\r\n");
    auto request = head ? parse_request_head(*head) : std::nullopt;
    if (!request) {
        problem("no upgrade request");
        record([](PushConnectionRecord& r) { r.client_gone = true; });
        return;
    }
    record([&](PushConnectionRecord& r) {
        r.target = request->target;
        r.headers = request->headers;
    });

    std::string_view target = request->target;
    auto question = target.find('?');
    if (target.substr(0, question) != PUSH_PATH)
        problem(fmt::format("path {}", target.substr(0, question)));
    std::vector<std::string_view> keys;
    // Collects the names and leaves the values unchecked: "a=1&b=2" gives "a" and "b". The views
    // point into request->target, which stays alive until the end of this method.
    for (auto query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
         !query.empty();) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        keys.push_back(pair.substr(0, pair.find('=')));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    if (!std::ranges::equal(keys, PUSH_QUERY_KEYS))
        problem(fmt::format("query keys {}", fmt::join(keys, ",")));
    std::vector<std::string_view> names;
    for (auto const& header : request->headers)
        names.push_back(header.name);
    if (!std::ranges::equal(names, PUSH_HEADER_NAMES))
        problem(fmt::format("header names {}", fmt::join(names, ",")));

    // Comes after the checks, so the record is complete even for a connection that is never
    // upgraded.
    if (script.hold_upgrade) {
        while (stream.fill()) { }
        record([](PushConnectionRecord& r) { r.client_gone = true; });
        return;
    }
    if (script.refusal) {
        stream.write(serialize_response(*script.refusal));
        record([](PushConnectionRecord& r) { r.client_gone = true; });
        return;
    }
    auto key = request->header("Sec-WebSocket-Key").value_or("");
    std::string extra_headers;
    for (auto const& header : script.upgrade_headers)
        extra_headers += fmt::format("{}: {}\r\n", header.name, header.value);
    // Each extra header brings its own line end, so the last "\r\n" is the empty line that closes
    // the head, with or without extras.
    stream.write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                             "Upgrade\r\nSec-WebSocket-Accept: {}\r\n{}\r\n",
        live::websocket_accept_for(key), extra_headers));

    bool gone = false;
    // Reads the next frame, recording it; false when the client has gone.
    auto next = [&](live::WsFrame& frame) {
        auto received = read_client_frame(stream);
        if (!received) {
            gone = true;
            return false;
        }
        frame = *received;
        record([&](PushConnectionRecord& r) { r.received.push_back(frame); });
        return true;
    };
    // Reads until the wanted type comes. Frames that are not binary are passed over, and so are
    // heartbeats unless one is wanted: for "ack", the frames "hb", "ack" succeed, while "hb",
    // "im_enter_room" records a problem and the script goes on.
    auto expect_type = [&](std::string_view type) {
        live::WsFrame frame;
        while (next(frame)) {
            if (frame.opcode != live::WsOpcode::Binary)
                continue;
            auto got = payload_type_of(frame.payload);
            if (got == type)
                return;
            // Heartbeats may come between the frames a script waits for.
            if (got == "hb" && type != "hb")
                continue;
            problem(fmt::format("expected {} frame, got {}", type, got));
            return;
        }
        problem(fmt::format("client went away before a {} frame", type));
    };
    auto send = [&](live::WsOpcode opcode, std::string_view payload) {
        stream.write(live::encode_ws_frame(opcode, payload, std::nullopt));
    };

    for (auto const& step : script.steps) {
        if (gone)
            break;
        switch (step.kind) {
        // Stricter than expect_type: the very next frame has to be the heartbeat, with nothing
        // passed over.
        case PushStep::Kind::ExpectHeartbeat: {
            live::WsFrame frame;
            if (!next(frame)) {
                problem("client went away before the heartbeat");
                // Leaves the switch only; `gone` is set by now and ends the loop before the next
                // step.
                break;
            }
            if (payload_type_of(frame.payload) != "hb")
                problem("first frame is not a heartbeat");
            break;
        }
        case PushStep::Kind::ExpectEnterRoom:
            expect_type("im_enter_room");
            break;
        case PushStep::Kind::ExpectAck:
            expect_type("ack");
            break;
        case PushStep::Kind::Send:
            send(live::WsOpcode::Binary, step.bytes);
            break;
        case PushStep::Kind::SendRaw:
            // Written without a frame around it, so a script can send part of a frame or bytes
            // that are no frame.
            stream.write(step.bytes);
            break;
        case PushStep::Kind::Ping: {
            send(live::WsOpcode::Ping, step.bytes);
            live::WsFrame frame;
            bool answered = false;
            // Frames that come before the pong are recorded but used up: an ack read here no
            // longer satisfies a later ExpectAck step.
            while (!answered && next(frame))
                answered = frame.opcode == live::WsOpcode::Pong;
            if (!answered)
                problem("no pong");
            else if (frame.payload != step.bytes)
                problem("pong with other bytes");
            break;
        }
        case PushStep::Kind::Close:
            // The two bytes are the close code in network order: 0x03E8 is 1000, a normal closure.
            // The step then goes on as Silence does and reads until the client leaves, so steps
            // after either one are not played.
            send(live::WsOpcode::Close, std::string("\x03\xe8", 2));
            [[fallthrough]];
        case PushStep::Kind::Silence: {
            live::WsFrame frame;
            while (next(frame)) { }
            break;
        }
        case PushStep::Kind::Reset:
            stream.reset();
            // Set by hand, because no read follows that would notice the end of the connection.
            gone = true;
            break;
        }
    }
    // After the last step the connection is held until the client leaves, so that the client sees
    // no end that the script did not ask for. Frames that still come are recorded.
    if (!gone) {
        live::WsFrame frame;
        while (next(frame)) { }
    }
    record([](PushConnectionRecord& r) { r.client_gone = true; });
}

FakeConnectProxy::FakeConnectProxy(std::vector<std::string> answer_chunks, std::optional<std::uint16_t> upstream_port)
    : m_answer_chunks(std::move(answer_chunks))
    , m_upstream_port(upstream_port)
    , m_server(UseTls::No, nullptr, [this](FakeStream& stream, std::size_t) { serve(stream); })
{
}

std::vector<std::string> FakeConnectProxy::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Sends the scripted answer whatever the request says, and carries bytes both ways only when an
// upstream port was given and the request is a CONNECT.
void FakeConnectProxy::serve(FakeStream& stream)
{
    auto head = stream.read_until("\r\n\r\n", 16 * 1024);
    if (!head)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(*head);
    }
    for (std::size_t i = 0; i < m_answer_chunks.size(); ++i) {
        // The pause lets the client receive the answer in pieces, so that it has to put together a
        // reply split at these places.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stream.write(m_answer_chunks[i]);
    }
    if (!m_upstream_port)
        return;
    // The push channel's tunnel names port 443, which stands for the fake push server; any
    // other port (the web pages fetched through the proxy) is reached as named.
    std::uint16_t port = *m_upstream_port;
    std::string_view line = *head;
    line = line.substr(0, line.find("\r\n"));
    if (line.starts_with("CONNECT ")) {
        // 8 is the length of "CONNECT ". For "CONNECT example.test:8443 HTTP/1.1" the target is
        // "example.test:8443", and the text after its last colon is "8443".
        auto target = line.substr(8, line.find(' ', 8) - 8);
        auto named = target.substr(target.rfind(':') + 1);
        if (named != "443")
            port = static_cast<std::uint16_t>(std::stoi(std::string(named)));
    } else {
        return;
    }
    asio::io_context io;
    tcp::socket upstream(io);
    boost::system::error_code error;
    // Goes to this machine whatever host was named; the request decides at most the port.
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error)
        return;
    // Bytes the client sent right behind its request head are in the buffer already. They go
    // first, because the loop below forwards only after another read.
    if (!stream.buffer().empty())
        asio::write(upstream, asio::buffer(stream.buffer()), error);
    stream.buffer().clear();
    // Both reads block, so each direction has a thread: this one carries the upstream's bytes to
    // the client, and the loop below carries the client's bytes to the upstream.
    std::thread upward([&] {
        char chunk[16 * 1024];
        while (true) {
            boost::system::error_code read_error;
            auto count = upstream.read_some(asio::buffer(chunk), read_error);
            if (read_error || !stream.write(std::string_view(chunk, count)))
                break;
        }
        stream.shut_down();
    });
    while (stream.fill()) {
        boost::system::error_code write_error;
        asio::write(upstream, asio::buffer(stream.buffer()), write_error);
        // fill() appends to the buffer, so bytes already passed on have to go or they would be
        // sent again.
        stream.buffer().clear();
        if (write_error)
            break;
    }
    ::shutdown(upstream.native_handle(), SHUT_RDWR);
    // The shutdown above ends a read that the thread may still be waiting in. The join has to come
    // before `upstream` and `io` go out of scope, as the thread uses them by reference.
    upward.join();
}

}
