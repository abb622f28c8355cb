#pragma once

#include "common/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vanto::overlay {

// One parsed HTTP/1.1 request of the overlay server; every connection carries exactly one.
struct OverlayRequest {
    std::string method; // upper-cased
    std::string target; // as received
    std::string path; // target before its first '?', percent-decoded
    std::string query; // after the first '?', not decoded
    std::string body; // raw bytes after the blank line
    std::unordered_map<std::string, std::string> headers; // names lower-cased

    std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr std::size_t MAX_REQUEST_BYTES = 2'097'152;
inline constexpr std::size_t READ_CHUNK_BYTES = 8192;

struct ReadLimits {
    // A silent peer is dropped after this long without a byte.
    std::chrono::milliseconds read_timeout { 2000 };
    // The whole request must arrive within this long after reading began, so that clients
    // that trickle a byte now and then cannot hold a connection slot for long.
    std::chrono::milliseconds total_timeout { 10000 };
    std::size_t max_bytes = MAX_REQUEST_BYTES;
};

// Reads one request from the connected socket; nothing means close without a reply.
std::optional<OverlayRequest> read_overlay_request(int socket_fd, ReadLimits const& limits = {});

// The steps of the reader, exposed for tests.
std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t search_from = 0);
std::uint64_t declared_content_length(std::string_view head);
std::optional<OverlayRequest> parse_overlay_request(std::string_view buffer, std::size_t head_length);

// A request the server answers with an error of its own before routing it, then closes.
struct RequestRefusal {
    std::uint16_t status = 400;
    std::string_view code;
};

inline constexpr RequestRefusal BAD_REQUEST { 400, "bad-request" };
inline constexpr RequestRefusal REQUEST_TOO_LARGE { 413, "request-too-large" };

// A line feed without its carriage return in front, which HTTP/1.1 refuses in a head. Such
// a head never ends with CR LF CR LF, so it is refused as soon as it is seen instead of
// being waited for.
// Only line feeds at `from` or later are looked at; the byte before each is read all the same.
bool has_bare_line_feed(std::string_view head_bytes, std::size_t from = 0);

// Checks a complete head (without its closing CR LF CR LF) for what HTTP/1.1 refuses and a
// proxy or the server could read in two ways: a bare line feed, a malformed request line,
// a second Host, a Transfer-Encoding of any kind (bodies here are never chunked), and a
// Content-Length that is repeated or not plain digits. Gives the declared body length, or
// REQUEST_TOO_LARGE when head and body could not fit in max_bytes.
std::expected<std::uint64_t, RequestRefusal> check_request_head(std::string_view head, std::size_t max_bytes);

std::unordered_map<std::string, std::string> parse_header_map(std::vector<std::string_view> const& lines);
std::string percent_decode(std::string_view text);
std::optional<std::string> get_query_param(std::string_view query, std::string_view name);
std::optional<std::vector<std::string>> query_event_list(std::string_view query);
// Splits at every ","; pieces are trimmed of white space and empty ones dropped, keeping the
// order and any repeats (the "events" parameter).
std::vector<std::string> split_comma_list(std::string_view text);
Json parse_json_body(std::string_view body);

inline constexpr std::string_view INVALID_JSON_BODY = "invalid-json-body";

// The body of a write route whose body is a whole document that replaces stored data: it
// must parse (within the JSON size and depth limits), so that a broken or empty body is
// refused instead of being stored as an empty object. The error is INVALID_JSON_BODY.
Result<Json> parse_document_body(std::string_view body);

// Integer query parameter: a decimal whole number with an optional sign within the signed
// 64-bit range; anything else counts as absent.
std::optional<std::int64_t> query_i64(std::string_view query, std::string_view name);

// Lines of a head split at LF, one CR before each LF dropped.
std::vector<std::string_view> split_head_lines(std::string_view head);

}
