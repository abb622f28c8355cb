#pragma once

#include "common/file_descriptor.hpp"
#include "common/http_contract.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::overlay {

// A body sent from an open file as the socket takes it (`length` bytes from `offset`), so
// that a large file is never read into memory, however many replies send it at once.
struct FileBody {
    FileDescriptor file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One answer of the overlay server, written once and then the connection is closed.
struct OverlayResponse {
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::string body;
    std::string reason;
    std::uint16_t status = 200;
    // When set, the body instead of `body`: immutable bytes shared by every request that
    // gets the same reply, sent as they are.
    std::shared_ptr<std::string const> shared_body;
    // When set, the body instead of both of the above.
    std::shared_ptr<FileBody const> file_body;
    // One of the embedded page assets (pages, scripts, pictures, the animation player's wasm).
    bool page_asset = false;

    // A reply whose reader may hold its connection for as long as it takes to read it: a file,
    // or a page asset, which may be as large as one (over 1 MB).
    bool is_download() const { return file_body != nullptr || page_asset; }

    std::string_view body_bytes() const
    {
        return shared_body ? std::string_view(*shared_body) : std::string_view(body);
    }
    std::uint64_t body_size() const { return file_body ? file_body->length : body_bytes().size(); }
};

OverlayResponse json_response(std::uint16_t status, std::string reason, Json const& value);
// The same for a body already written as JSON text.
OverlayResponse json_text_response(std::uint16_t status, std::string reason, std::string body);

// The status line, the fixed CORS and cache headers, the extra headers and the blank line.
std::string http_response_head(OverlayResponse const& response);

// A reply sent as the socket takes it, without ever waiting: the caller waits until the
// socket is writable again and calls once more. Whoever holds it may move it between threads.
class PartialWrite {
public:
    PartialWrite(std::string_view method, OverlayResponse response);

    // Sends what the socket takes now; true when nothing is left to do (all sent, or the
    // peer failed).
    bool send_available(int socket_fd);
    // Bytes of head and body sent so far, to tell a peer that reads slowly from one that
    // stopped reading.
    std::uint64_t sent_bytes() const { return m_sent + m_file_sent; }

private:
    OverlayResponse m_response;
    std::string m_head;
    bool m_head_only = false;
    std::size_t m_sent = 0;
    std::uint64_t m_file_sent = 0;
};

// A reply made in advance, whole, so that it can still be sent when the memory to make one is
// what ran out: sending it allocates nothing.
class PreparedReply {
public:
    explicit PreparedReply(OverlayResponse const& response);

    // As much of the reply as the socket takes now, for a request of `method`: no body for a
    // HEAD, and none, saying so (Content-Length: 0), when the method is not known.
    void send_at_once(int socket_fd, std::optional<std::string_view> method) const noexcept;

private:
    std::string m_head;
    std::string m_head_without_body;
    std::string m_body;
};

std::string mime_for_path(std::string_view path);

// What a Range header asks of a body of `total` bytes.
struct ByteRange {
    enum class Kind {
        // No single byte range: another unit or a list of ranges, answered with the whole body.
        Whole,
        // The inclusive bytes `first` to `last`, both inside the body.
        Part,
        // A byte range that no part of the body satisfies, or one not written as digits only
        // (a sign or white space inside it): refused rather than guessed at.
        NotSatisfiable,
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    bool operator==(ByteRange const&) const = default;
};

ByteRange parse_byte_range(std::string_view header, std::uint64_t total);

// Common reply forms of the route table.
OverlayResponse ok_reply(Json const& value);
OverlayResponse error_reply(std::uint16_t status, std::string_view message);
OverlayResponse not_found_reply();
// 416 for a range of a body of `total` bytes that cannot be served, naming the body's size.
OverlayResponse range_not_satisfiable_reply(std::uint64_t total);
OverlayResponse options_reply();

}
