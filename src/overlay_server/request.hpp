#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vanto::overlay {

// One parsed HTTP/1.1 request of the overlay server; every connection carries exactly one
// (request_reader.hpp reads it).
struct OverlayRequest {
    std::string method; // upper-cased
    std::string target; // as received
    std::string path; // target before its first '?', percent-decoded
    std::string query; // after the first '?', not decoded
    std::string body; // raw bytes after the blank line
    std::unordered_map<std::string, std::string> headers; // names lower-cased
    // Set by the server while a handler runs: gives back the share of the body budget that
    // handling the body holds beyond its text, for a handler that has let go of what it parsed
    // and still has a wait ahead (a change taken, its store to be waited for). Unset where
    // nothing is charged.
    std::function<void()> body_handled;

    std::optional<std::string_view> header(std::string_view name) const;
};

// The most bytes of one request, head and body together.
inline constexpr std::size_t MAX_REQUEST_BYTES = 2'097'152;

// A request the server answers with an error of its own before routing it, then closes.
struct RequestRefusal {
    std::uint16_t status = 400;
    std::string_view code;
};

inline constexpr RequestRefusal BAD_REQUEST { 400, "bad-request" };
inline constexpr RequestRefusal REQUEST_TOO_LARGE { 413, "request-too-large" };

// A line feed without its carriage return in front, which HTTP/1.1 refuses in a head.
// Only line feeds at `from` or later are looked at; the byte before each is read all the same.
bool has_bare_line_feed(std::string_view head_bytes, std::size_t from = 0);

// Sets the target and the path and query read from it: the path decoded, the query as sent.
void set_origin_form_target(OverlayRequest& request, std::string target);

std::string percent_decode(std::string_view text);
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

inline constexpr std::string_view STATIC_OVERLAY_ASSET_PREFIX = "/api/static-overlay/asset/";

// The preference that a request of the preference routes names when it leaves out its namespace
// or key: the read and its charge must name the same entry.
inline constexpr char const* DEFAULT_PREFERENCE_NAMESPACE = "preferences";
inline constexpr char const* DEFAULT_PREFERENCE_KEY = "key";

// What a route reads of the program's stored documents: nothing; the dashboard document, an
// overlay's configuration or the song requests, whose replies are the document as stored, which
// may be megabytes, and change only with a write of it; a page's preference, whose value may be
// as large as a body the server takes; or a static overlay's item, which is found in the
// dashboard document's own reply.
enum class StoredDocumentRead : std::uint8_t {
    None,
    Dashboard,
    OverlayConfig,
    SongRequests,
    Preference,
    DashboardItem
};

// Integer query parameter: a decimal whole number with an optional sign within the signed
// 64-bit range; anything else counts as absent.
std::optional<std::int64_t> query_i64(std::string_view query, std::string_view name);

}
