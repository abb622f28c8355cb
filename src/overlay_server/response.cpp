#include "overlay_server/response.hpp"

#include "common/mime_type.hpp"
#include "common/text.hpp"
#include "overlay_server/detail/numbers.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace vanto::overlay {

namespace {

enum class Sent { All, Failed, Blocked };

// One gathered write after another, each taking what the socket holds: head and body go
// out together, so a reply shares its first segments with its head and no copy of the body
// is made. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. `sent` counts the bytes
// of head and body that went out, over every call for one reply.
Sent send_without_waiting(int socket_fd, std::string_view head, std::string_view body, std::size_t& sent)
{
    while (true) {
        auto from_head = std::min(sent, head.size());
        auto rest_of_head = head.substr(from_head);
        auto rest_of_body = body.substr(std::min(sent - from_head, body.size()));
        if (rest_of_head.empty() && rest_of_body.empty())
            return Sent::All;
        iovec parts[2] {};
        int count = 0;
        if (!rest_of_head.empty())
            parts[count++] = iovec { const_cast<char*>(rest_of_head.data()), rest_of_head.size() };
        if (!rest_of_body.empty())
            parts[count++] = iovec { const_cast<char*>(rest_of_body.data()), rest_of_body.size() };
        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        auto written = ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Sent::Blocked;
        if (written <= 0)
            return Sent::Failed;
        sent += static_cast<std::size_t>(written);
    }
}

// The file body's next part straight from the page cache to the socket: no copy of it is
// ever held by the process. A file that got shorter since it was opened fails the reply,
// which then ends short of its Content-Length, as a reset peer's would.
Sent send_file_without_waiting(int socket_fd, FileBody const& file, std::uint64_t& sent)
{
    constexpr std::uint64_t MAX_PART = 1024 * 1024;
    while (sent < file.length) {
        auto offset = static_cast<off_t>(file.offset + sent);
        auto written = ::sendfile(
            socket_fd, file.file.get(), &offset, static_cast<std::size_t>(std::min(file.length - sent, MAX_PART)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Sent::Blocked;
        if (written <= 0)
            return Sent::Failed;
        sent += static_cast<std::uint64_t>(written);
    }
    return Sent::All;
}

// Head and in-memory body first, then the file body when there is one.
Sent send_reply_without_waiting(int socket_fd, std::string_view head, std::string_view body, FileBody const* file,
    std::size_t& sent, std::uint64_t& file_sent)
{
    auto result = send_without_waiting(socket_fd, head, body, sent);
    if (result != Sent::All || !file)
        return result;
    return send_file_without_waiting(socket_fd, *file, file_sent);
}

}

OverlayResponse json_text_response(std::uint16_t status, std::string reason, std::string body)
{
    OverlayResponse response;
    response.content_type = std::string(JSON_CONTENT_TYPE);
    response.body = std::move(body);
    response.reason = std::move(reason);
    response.status = status;
    return response;
}

OverlayResponse json_response(std::uint16_t status, std::string reason, Json const& value)
{
    std::string body;
    // The dump replaces bytes that are not UTF-8, so only running out of memory stops it. An
    // error reply then still goes, in a body too small to fail; a success cannot, and the
    // failure goes up to be answered busy.
    try {
        body = to_compact_json(value);
    } catch (std::bad_alloc const&) {
        if (status < 400)
            throw;
        body = R"({"ok":false})";
    }
    return json_text_response(status, std::move(reason), std::move(body));
}

std::string http_response_head(OverlayResponse const& response)
{
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n"
                                   "Content-Length: {}\r\n"
                                   "Content-Type: {}\r\n"
                                   "Access-Control-Allow-Origin: *\r\n"
                                   "Access-Control-Allow-Headers: content-type,range\r\n"
                                   "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "Connection: close\r\n",
        response.status, response.reason, response.body_size(), response.content_type);
    for (auto const& [name, value] : response.extra_headers)
        head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    return head;
}

PartialWrite::PartialWrite(std::string_view method, OverlayResponse response)
    : m_response(std::move(response))
    , m_head(http_response_head(m_response))
    , m_head_only(method == "HEAD")
{
}

bool PartialWrite::send_available(int socket_fd)
{
    auto body = m_head_only ? std::string_view() : m_response.body_bytes();
    auto const* file = m_head_only ? nullptr : m_response.file_body.get();
    return send_reply_without_waiting(socket_fd, m_head, body, file, m_sent, m_file_sent) != Sent::Blocked;
}

PreparedReply::PreparedReply(OverlayResponse const& response)
    : m_head(http_response_head(response))
    , m_body(response.body_bytes())
{
    OverlayResponse without_body = response;
    without_body.body.clear();
    without_body.shared_body.reset();
    without_body.file_body.reset();
    m_head_without_body = http_response_head(without_body);
}

void PreparedReply::send_at_once(int socket_fd, std::optional<std::string_view> method) const noexcept
{
    std::size_t sent = 0;
    if (!method)
        send_without_waiting(socket_fd, m_head_without_body, {}, sent);
    else
        send_without_waiting(socket_fd, m_head, *method == "HEAD" ? std::string_view() : m_body, sent);
}

std::string mime_for_path(std::string_view path) { return content_type_for_file_name(path.substr(0, path.find('?'))); }

ByteRange parse_byte_range(std::string_view header, std::uint64_t total)
{
    constexpr ByteRange WHOLE {};
    constexpr ByteRange REFUSED { .kind = ByteRange::Kind::NotSatisfiable };
    auto text = trim_white_space(header);
    if (!text.starts_with("bytes=") || text.find(',') != std::string_view::npos)
        return WHOLE;
    text.remove_prefix(6);
    auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return REFUSED;
    // Positions are digits only: a sign or a space is refused, and a number beyond 64 bits
    // still lies past any body, so it is read as the largest one.
    auto position = [](std::string_view digits) -> std::optional<std::uint64_t> {
        if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return detail::parse_u64(digits).value_or(std::numeric_limits<std::uint64_t>::max());
    };
    auto first = text.substr(0, dash);
    auto second = text.substr(dash + 1);
    if (first.empty()) {
        auto suffix = position(second);
        if (!suffix || *suffix == 0 || total == 0)
            return REFUSED;
        return { ByteRange::Kind::Part, *suffix > total ? 0 : total - *suffix, total - 1 };
    }
    auto start = position(first);
    auto last = second.empty() ? std::optional(std::numeric_limits<std::uint64_t>::max()) : position(second);
    if (!start || !last || *last < *start || *start >= total)
        return REFUSED;
    return { ByteRange::Kind::Part, *start, std::min(*last, total - 1) };
}

OverlayResponse ok_reply(Json const& value) { return json_response(200, "OK", value); }

OverlayResponse error_reply(std::uint16_t status, std::string_view message)
{
    std::string reason = status == 400 ? "Bad Request"
        : status == 403                ? "Forbidden"
        : status == 409                ? "Conflict"
        : status == 413                ? "Payload Too Large"
        : status == 431                ? "Request Header Fields Too Large"
        : status == 502                ? "Bad Gateway"
        : status == 503                ? "Service Unavailable"
                                       : "Internal Server Error";
    return json_response(status, std::move(reason), Json { { "error", std::string(message) }, { "ok", false } });
}

OverlayResponse not_found_reply() { return json_response(404, "Not Found", Json { { "error", "not-found" } }); }

OverlayResponse range_not_satisfiable_reply(std::uint64_t total)
{
    auto response
        = json_response(416, "Range Not Satisfiable", Json { { "error", "range-not-satisfiable" }, { "ok", false } });
    response.extra_headers.emplace_back("Accept-Ranges", "bytes");
    response.extra_headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
    return response;
}

OverlayResponse options_reply()
{
    OverlayResponse response;
    response.content_type = "text/plain; charset=utf-8";
    response.reason = "No Content";
    response.status = 204;
    return response;
}

}
