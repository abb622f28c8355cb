#pragma once

#include "overlay_server/request.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::overlay {

// The most bytes of a request head, request line and blank line included, and the most
// header fields in it; beyond either the request is refused with HEAD_TOO_LARGE.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_HEADER_FIELDS = 128;

inline constexpr RequestRefusal HEAD_TOO_LARGE { 431, "request-too-large" };

// What a request's first bytes say, as they come, about the reply it may get: a HEAD
// request's reply carries no body. Methods are read in any case of their letters, so "head"
// is a HEAD too.
class ReplyMethod {
public:
    // Nothing of the request read yet.
    ReplyMethod() = default;
    // A request whose method has been read whole.
    explicit ReplyMethod(std::string_view method);

    // The request's next bytes; those after the method is told are not looked at.
    void take(std::string_view bytes);
    // "HEAD", or "GET" for a reply with its body, once the bytes have told; nothing while
    // they may still begin a HEAD request.
    std::optional<std::string_view> known() const;

private:
    std::size_t m_matched = 0;
    bool m_other = false;
};

// Checks a complete head (through its closing CR LF CR LF) against HTTP/1.1's grammar where
// a lenient reader and a proxy in front of it could read the same bytes as two different
// requests: a line feed or carriage return that is not part of a CR LF pair, a request line
// other than `method SP target SP HTTP/1.x`, a folded line, a field name that is empty,
// holds a character outside the token set or is followed by white space before its colon,
// and control characters in a field value.
std::optional<RequestRefusal> check_head_grammar(std::string_view head);

// Reads one request from the bytes of a connection as they arrive: the head is checked
// (check_head_grammar, then the fields HTTP/1.1 refuses or this server never takes: a
// Transfer-Encoding, a second Host, Origin or Content-Length, a target that is neither a
// path nor an absolute URL), then parsed by Beast, which frames the body by its
// Content-Length: exactly that many bytes are the body, and what follows is not this
// request's. A request whose head and body together would pass `max_request_bytes` is
// refused with REQUEST_TOO_LARGE as soon as its head says so.
class RequestReader {
public:
    enum class Progress {
        NeedMore,
        // The head is in and checked, the body is still to come.
        HeadDone,
        Complete,
    };

    explicit RequestReader(std::size_t max_request_bytes = MAX_REQUEST_BYTES);
    ~RequestReader();
    RequestReader(RequestReader const&) = delete;
    RequestReader& operator=(RequestReader const&) = delete;

    // Takes the next bytes from the peer. After a refusal, or once the request is complete,
    // further bytes are not looked at.
    std::expected<Progress, RequestRefusal> take(std::string_view bytes);

    bool head_done() const { return m_head_done; }
    // The request so far: method, target, path, query and headers once the head is done,
    // the body too once it is complete.
    OverlayRequest& request() { return m_request; }
    // How many bytes of the current request have been taken, and how many of them belong
    // to its body.
    std::uint64_t bytes_taken() const { return m_taken; }
    std::uint64_t body_bytes_taken() const { return m_head_done ? m_taken - m_head_size : 0; }
    // The method a reply is written for, even to a request refused before its head was
    // read whole: a HEAD request is answered without a body, whatever the answer.
    ReplyMethod reply_method() const;

private:
    std::expected<Progress, RequestRefusal> finish_head(std::size_t head_size);
    std::expected<Progress, RequestRefusal> take_body(std::string_view bytes);

    struct Parser;
    std::unique_ptr<Parser> m_parser;
    std::size_t m_max_request_bytes;
    std::string m_head;
    OverlayRequest m_request;
    std::uint64_t m_taken = 0;
    std::uint64_t m_head_size = 0;
    bool m_head_done = false;
    bool m_complete = false;
    std::optional<RequestRefusal> m_refused;
};

// Reads one request from bytes that hold all of it: the request, nothing when it is not
// complete, or the refusal the server answers it with.
std::expected<std::optional<OverlayRequest>, RequestRefusal> read_whole_request(std::string_view bytes);

}
