#pragma once

#include "common/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vanto::live {

// Every failure of the live-room client. The display texts are an interface: the live
// session looks for words inside them to choose what it tells the user.
class LiveClientError {
public:
    enum class Kind {
        Http,
        WebSocket,
        ProtobufDecode,
        Json,
        Io,
        UserNotFound,
        HostNotOnline,
        RoomIdMissing,
        DeviceBlocked,
        InvalidResponse,
        ConnectionClosed,
        InvalidUrl,
        Decode,
        // A request to the live service ran out of time: no answer, not a refusal.
        TimedOut,
    };

    static LiveClientError http(std::string text) { return { Kind::Http, std::move(text) }; }
    static LiveClientError websocket(std::string text) { return { Kind::WebSocket, std::move(text) }; }
    static LiveClientError protobuf_decode(std::string text) { return { Kind::ProtobufDecode, std::move(text) }; }
    static LiveClientError json(std::string text) { return { Kind::Json, std::move(text) }; }
    static LiveClientError io(std::string text) { return { Kind::Io, std::move(text) }; }
    static LiveClientError user_not_found(std::string name) { return { Kind::UserNotFound, std::move(name) }; }
    static LiveClientError host_not_online(std::string text) { return { Kind::HostNotOnline, std::move(text) }; }
    static LiveClientError room_id_missing() { return { Kind::RoomIdMissing, {} }; }
    static LiveClientError device_blocked() { return { Kind::DeviceBlocked, {} }; }
    static LiveClientError invalid_response(std::string text) { return { Kind::InvalidResponse, std::move(text) }; }
    static LiveClientError connection_closed() { return { Kind::ConnectionClosed, {} }; }
    static LiveClientError invalid_url(std::string text) { return { Kind::InvalidUrl, std::move(text) }; }
    static LiveClientError decode(std::string text) { return { Kind::Decode, std::move(text) }; }
    static LiveClientError timed_out(std::string text) { return { Kind::TimedOut, std::move(text) }; }
    // A failed request of the HTTP client, a time-out told apart by the reason the client gave.
    static LiveClientError http_failure(AppError const& error)
    {
        return error.is(AppError::Reason::TimedOut) ? timed_out(error.text()) : http(error.text());
    }

    Kind kind() const { return m_kind; }
    // What the variant carries (empty for the variants that carry nothing).
    std::string const& detail() const { return m_detail; }
    // The fixed prefix or text of the variant, followed by what it carries.
    std::string text() const;

    bool operator==(LiveClientError const&) const = default;

private:
    LiveClientError(Kind kind, std::string detail)
        : m_kind(kind)
        , m_detail(std::move(detail))
    {
    }

    Kind m_kind;
    std::string m_detail;
};

template<class T> using LiveResult = Expected<T, LiveClientError>;

inline std::unexpected<LiveClientError> fail_live(LiveClientError error) { return std::unexpected(std::move(error)); }

// Appends the display text to `sink`.
void live_client_error_display(LiveClientError const& error, std::string& sink);

}
