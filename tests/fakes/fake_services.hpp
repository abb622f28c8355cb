#pragma once

#include "fakes/loopback_server.hpp"
#include "fakes/test_ca.hpp"
#include "live_client/ws_frame.hpp"
#include "platform/http_client.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::fakes {

struct FakeHttpRequest {
    std::string method;
    std::string target;
    std::vector<HttpHeader> headers;
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeHttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<HttpHeader> headers;
    std::string body;
};

// Request line and headers of an HTTP request head.
std::optional<FakeHttpRequest> parse_request_head(std::string_view head);
// The response with Content-Length and "Connection: close" added.
std::string serialize_response(FakeHttpResponse const& response);

// The live service's web pages and room lookup over HTTPS: one reply per request from the
// route function, every request recorded.
class FakeWebServer {
public:
    using Route = std::function<FakeHttpResponse(FakeHttpRequest const&)>;
    FakeWebServer(TestCertificates const& certificates, Route route);

    std::string origin() const;
    std::vector<FakeHttpRequest> requests() const;

private:
    Route m_route;
    mutable std::mutex m_mutex;
    std::vector<FakeHttpRequest> m_requests;
    LoopbackServer m_server;
};

// The room lookup's answer for a streamer who is live, in room 7001.
inline constexpr std::string_view LIVE_ROOM_REPLY
    = R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":2}}})";

// The live service's web side for a streamer who is live: the room lookup answers
// LIVE_ROOM_REPLY and every other page sets the session cookie.
FakeHttpResponse live_room_web_route(FakeHttpRequest const& request);

// How the fake cloud delivers one reply.
enum class ReplyDelivery {
    Whole,
    // Announces the whole length, sends half of the body and closes the connection.
    Cut,
    // Sends nothing and keeps the connection open until the client gives up.
    Stall,
};

struct FakeCloudReply {
    FakeHttpResponse response;
    ReplyDelivery delivery = ReplyDelivery::Whole;
};

// The product cloud: one scripted reply per request (by target), plain http or TLS with
// the test CA, every request recorded.
class FakeCloud {
public:
    using Route = std::function<FakeCloudReply(FakeHttpRequest const&)>;
    FakeCloud(UseTls tls, TestCertificates const* certificates, Route route);

    std::string base_url() const;
    std::vector<FakeHttpRequest> requests() const;
    // Recorded requests whose target is `target`.
    std::size_t count_of(std::string_view target) const;
    void stop() { m_server.stop(); }

private:
    Route m_route;
    bool m_tls;
    mutable std::mutex m_mutex;
    std::vector<FakeHttpRequest> m_requests;
    LoopbackServer m_server;
};

// The push channel's expected request shape.
extern std::array<std::string_view, 28> const PUSH_QUERY_KEYS;
extern std::array<std::string_view, 12> const PUSH_HEADER_NAMES;
inline constexpr std::string_view PUSH_PATH = "/webcast/im/ws_proxy/ws_reuse_supplement/";

struct PushStep {
    enum class Kind {
        ExpectHeartbeat, // the next data message is a heartbeat frame
        ExpectEnterRoom, // the next data message is an enter-room frame
        ExpectAck, // data messages until an "ack" frame
        Send, // one binary message with `bytes`
        SendRaw, // `bytes` as they are (hand-made frames)
        Ping, // a Ping with `bytes`, then data messages until its Pong
        Close, // a Close frame, then wait for the client to go
        Silence, // send nothing; wait for the client to go
        Reset, // abort the TCP connection
    };
    Kind kind;
    std::string bytes;
};

struct PushScript {
    // Answer the upgrade with this instead of 101.
    std::optional<FakeHttpResponse> refusal;
    std::vector<PushStep> steps;
    // Never answer the upgrade; wait for the client to give up.
    bool hold_upgrade = false;
    // Further headers of the 101.
    std::vector<HttpHeader> upgrade_headers = {};
};

struct PushConnectionRecord {
    std::string target;
    std::vector<HttpHeader> headers;
    std::vector<live::WsFrame> received;
    // What did not match the expected request or the script.
    std::vector<std::string> problems;
    bool client_gone = false;
};

// The webcast push server over TLS: checks the upgrade request, answers 101 or a refusal,
// and plays one script per connection (the last script repeats).
class FakePushServer {
public:
    FakePushServer(TestCertificates const& certificates, std::vector<PushScript> scripts);

    std::string host() const;
    std::uint16_t port() const { return m_server.port(); }
    std::vector<PushConnectionRecord> connections() const;
    // Waits until connection `index` exists and its client has gone.
    bool wait_for_client_gone(std::size_t index, std::chrono::milliseconds limit) const;

private:
    void serve(FakeStream& stream, std::size_t index);

    std::vector<PushScript> m_scripts;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<PushConnectionRecord> m_connections;
    LoopbackServer m_server;
};

// An HTTP proxy that records each request head, answers with the scripted chunks and, when
// an upstream port is given, relays a CONNECT tunnel to 127.0.0.1: port 443 stands for
// upstream_port, other ports are taken as named.
class FakeConnectProxy {
public:
    FakeConnectProxy(std::vector<std::string> answer_chunks, std::optional<std::uint16_t> upstream_port);

    std::uint16_t port() const { return m_server.port(); }
    std::vector<std::string> requests() const;

private:
    void serve(FakeStream& stream);

    std::vector<std::string> m_answer_chunks;
    std::optional<std::uint16_t> m_upstream_port;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    LoopbackServer m_server;
};

}
