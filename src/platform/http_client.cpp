/*
 * Sends blocking HTTP requests through libcurl and turns each outcome into a response or an
 * AppError. create() checks the options and sets the library up; send() then builds a fresh easy
 * handle for the request, points the header, body and progress callbacks at one Transfer on its
 * stack and lets perform_until_stopped() drive it. A callback can only tell libcurl to go on or
 * give up, so the body callback leaves flags in the Transfer by which send() later tells an
 * oversized body from a wanted early end. Only the options outlive a request, so no connection is
 * reused.
 */
#include "platform/http_client.hpp"

#include "common/process_stop.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <openssl/ssl.h>
#include <stop_token>

namespace vanto {

namespace {

// Sorts libcurl's codes into the reasons that http_failure_text() tells apart. The connect and the
// total time-out both arrive as CURLE_OPERATION_TIMEDOUT; a TLS failure, for one, stays
// Unspecified.
AppError::Reason transport_failure_reason(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return AppError::Reason::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
        return AppError::Reason::TimedOut;
    default:
        return AppError::Reason::Unspecified;
    }
}

constexpr std::string_view ALLOWED_PROXY_SCHEMES[] = { "http", "https", "socks4", "socks4a", "socks5", "socks5h" };

// The end is trimmed of more than the start because libcurl hands over a header line with its CR
// LF still attached. The result is a view into the caller's text, and empty when there was nothing
// but space.
std::string_view trim_http_space(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Global set-up must not run twice at the same time, so threads that create their first clients
// together wait here until one of them has done it.
void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A variable that is set but empty counts as absent. The value is copied because a later change to
// the environment may invalidate the pointer getenv returned.
std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// Checks a proxy URL the way libcurl will read it, without ever putting it into a text.
Result<void> check_proxy_url(std::string const& proxy_url)
{
    CURLU* url = curl_url();
    if (!url)
        return fail(AppError::http("builder error: out of memory"));
    // Guessing the scheme lets "proxy.local:8080" pass as http. Schemes the URL parser does not
    // support must be let through here, or a socks one could be refused before the list of allowed
    // schemes is consulted.
    auto parsed = curl_url_set(url, CURLUPART_URL, proxy_url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    char* scheme = nullptr;
    char* host = nullptr;
    // The order matters: the scheme is compared only after both reads have succeeded, so it is
    // never null there. A read that was skipped leaves its pointer null, which curl_free accepts.
    bool usable = parsed == CURLUE_OK && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host
        && std::ranges::any_of(ALLOWED_PROXY_SCHEMES,
            [&](std::string_view allowed) { return equals_ignoring_ascii_case(allowed, scheme); });
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(url);
    if (!usable)
        return fail(AppError::http("builder error: invalid proxy URL"));
    return {};
}

// What the callbacks of one request share with send(), handed to them as libcurl's user pointer.
// It has to stay in place until the transfer is over. The abort pointer may be null; the stop
// token is the client's.
struct Transfer {
    HttpResponse response;
    std::size_t max_bytes = 0;
    bool read_body = true;
    bool too_large = false;
    bool stopped_after_headers = false;
    std::atomic<bool> const* abort = nullptr;
    std::stop_token stop;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 1xx or a redirect hop): keep only the last one's headers.
        transfer.response.headers.clear();
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return line.size();
    transfer.response.headers.push_back(
        { std::string(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1))) });
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto bytes = size * count;
    // Returning 0 for a chunk that has bytes makes libcurl end with CURLE_WRITE_ERROR; the flag
    // lets send() count that as success. A response without a body never gets here and ends
    // normally.
    if (!transfer.read_body) {
        transfer.stopped_after_headers = true;
        return 0;
    }
    // Counts the bytes that really arrive, which also covers a body whose length was not
    // announced. With a cap of 10 and 8 bytes held, a chunk of 2 is still taken, while one of 3
    // would make 11 and is refused whole.
    if (transfer.response.body.size() + bytes > transfer.max_bytes) {
        transfer.too_large = true;
        return 0;
    }
    transfer.response.body.append(data, bytes);
    return bytes;
}

// Any result but 0 ends the transfer with CURLE_ABORTED_BY_CALLBACK. The caller's abort flag is
// noticed only here, as nothing wakes the wait for it; the stop token has its own wake-up in
// perform_until_stopped().
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return (transfer.abort && transfer.abort->load()) || transfer.stop.stop_requested() ? 1 : 0;
}

std::unexpected<AppError> stopped_failure()
{
    return fail(AppError::message(std::string(APPLICATION_ENDING_TEXT), AppError::Reason::Stopped));
}

// Owns the multi handle and detaches the easy handle before cleaning up, the order libcurl asks
// for. The easy handle itself belongs to send() and outlives this object.
struct MultiHandle {
    CURLM* handle = curl_multi_init();
    CURL* added = nullptr;
    ~MultiHandle()
    {
        if (added)
            curl_multi_remove_handle(handle, added);
        if (handle)
            curl_multi_cleanup(handle);
    }
};

// Runs the transfer as curl_easy_perform would, on a multi handle of its own, so that the
// stop wakes its wait at once: the progress callback alone would notice it only at its next
// call, up to a second later on a peer that sends nothing.
CURLcode perform_until_stopped(CURL* easy, std::stop_token const& stop)
{
    MultiHandle multi;
    if (!multi.handle || curl_multi_add_handle(multi.handle, easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    // Set only after the handle was added, so that the destructor never removes one that is not
    // attached.
    multi.added = easy;
    // Declared after the handle, so that it is gone (and no wake-up is running) before the
    // handle is cleaned up.
    std::stop_callback wake(stop, [handle = multi.handle] { curl_multi_wakeup(handle); });
    int running = 1;
    while (running > 0) {
        // Checked before each round, because a wake-up only ends the poll and does not say why.
        // One that comes between this check and the poll is not lost: libcurl remembers it and the
        // next poll returns at once.
        if (stop.stop_requested())
            return CURLE_ABORTED_BY_CALLBACK;
        if (curl_multi_perform(multi.handle, &running) != CURLM_OK)
            return CURLE_RECV_ERROR;
        // Waits for socket activity, a wake-up or one second at most. It is skipped when nothing
        // is running any more, so a finished transfer is not held up.
        if (running > 0 && curl_multi_poll(multi.handle, nullptr, 0, 1000, nullptr) != CURLM_OK)
            return CURLE_RECV_ERROR;
    }
    // The calls above report only the state of the multi handle; the transfer's own result, such
    // as a time-out, comes in its DONE message. Should there be none, the transfer counts as
    // failed.
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            return message->data.result;
    }
    return CURLE_RECV_ERROR;
}

// Called by libcurl when it sets up a TLS context, so an unreadable CA file shows up as a failed
// https request and not in create(). The user pointer refers to the string in the client's
// options, which therefore must not change during a request.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user)
{
    auto const* ca_file = static_cast<std::string const*>(user);
    // Adds to the store that already holds the system roots instead of replacing it.
    if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_context), ca_file->c_str(), nullptr) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Owns the easy handle and its header list together, so that each early return in send() releases
// both. libcurl does not copy the list, which must last as long as the transfer.
struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle()
    {
        curl_slist_free_all(headers);
        if (handle)
            curl_easy_cleanup(handle);
    }
    bool add_header(std::string const& line)
    {
        // On failure the append returns null and leaves the old list as it was; assigning the
        // result straight to the member would lose that list.
        auto* extended = curl_slist_append(headers, line.c_str());
        if (!extended)
            return false;
        headers = extended;
        return true;
    }
};

// The user-info part of a URL ("user:password"), or nothing.
std::optional<std::string> user_info_of(std::string_view url)
{
    auto scheme_end = url.find("://");
    auto authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority = url.substr(authority_start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    return std::string(authority.substr(0, at));
}

// libcurl may quote a proxy URL in its messages; its credentials must not reach a text.
std::string without_proxy_credentials(std::string text, std::optional<std::string> const& configured_proxy)
{
    std::vector<std::string> proxies;
    if (configured_proxy)
        proxies.push_back(*configured_proxy);
    // libcurl picks a proxy from the environment by itself, so the code cannot know which one a
    // message quotes and looks for the credentials of each.
    for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" }) {
        if (auto value = environment(name))
            proxies.push_back(*value);
    }
    for (auto const& proxy : proxies) {
        auto user_info = user_info_of(proxy);
        if (!user_info)
            continue;
        auto quoted = *user_info + "@";
        // The search goes on 4 characters further, just behind the "***@" put in. Starting again
        // at the same place would never end for a user-info part that is itself made of asterisks.
        for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 4))
            text.replace(at, quoted.size(), "***@");
    }
    return text;
}

// A URL without "://" yields false, so HTTP_PROXY is not looked up for it.
bool is_http_url(std::string_view url)
{
    auto scheme_end = url.find("://");
    return scheme_end != std::string_view::npos && equals_ignoring_ascii_case(url.substr(0, scheme_end), "http");
}

}

// The view points into this response and is valid only while the response and its headers stay
// unchanged. For a name that may occur several times, such as Set-Cookie, use headers_named().
std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpResponse::headers_named(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, name))
            values.push_back(header.value);
    }
    return values;
}

// The views refer to string literals and so never expire. A code that is not listed, such as 306
// or 599, takes the default.
std::string_view http_reason_phrase(long status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "<unknown status code>";
    }
}

std::string redact_url_credentials(std::string_view url)
{
    auto scheme_end = url.find("://");
    auto authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    auto authority = url.substr(authority_start,
        authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return fmt::format("{}***@{}", url.substr(0, authority_start), url.substr(authority_start + at + 1));
}

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options))
{
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// The CA file's name is taken from the environment once, here, whereas the proxy variables are
// read anew for each request. The probe handle only shows that libcurl can make one, and is
// released on return.
Result<HttpClient> HttpClient::create(HttpClientOptions options)
{
    global_init_once();
    if (options.proxy_url)
        TRY(check_proxy_url(*options.proxy_url));
    if (!options.extra_ca_file)
        options.extra_ca_file = environment("VANTO_EXTRA_CA_FILE");
    EasyHandle probe;
    if (!probe.handle)
        return fail(AppError::http("builder error: the HTTP library could not be initialised"));
    return HttpClient(std::move(options));
}

Result<HttpResponse> HttpClient::get(std::string url, std::atomic<bool> const* abort) const
{
    HttpRequest request;
    request.url = std::move(url);
    return send(request, abort);
}

Result<HttpResponse> HttpClient::send(HttpRequest const& request, std::atomic<bool> const* abort) const
{
    // Answers a stop before anything is set up, so no connection is opened once the program is
    // ending.
    if (m_options.stop.stop_requested())
        return stopped_failure();
    EasyHandle easy;
    if (!easy.handle)
        return fail(AppError::http("the HTTP library could not be initialised"));
    CURL* curl = easy.handle;
    Transfer transfer;
    transfer.max_bytes = m_options.max_response_bytes;
    transfer.read_body = request.read_body == ReadBody::Yes;
    transfer.abort = abort;
    transfer.stop = m_options.stop;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps other schemes that libcurl may support, such as file, out of reach both for the first
    // URL and for a redirect's target.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // To libcurl a total time-out of 0 means no limit, and a connect time-out of 0 means its own
    // default.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, m_options.follow_redirects == FollowRedirects::Yes ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress reports are off by default; without this line on_progress() would never run and the
    // abort flag would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Lets libcurl refuse a body by its announced length before reading it. Zero would mean "no
    // limit" to libcurl, so it is not passed on; on_body() still applies it and refuses the first
    // byte.
    if (m_options.max_response_bytes > 0)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_options.max_response_bytes));
    if (!m_options.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    if (m_options.cookie)
        curl_easy_setopt(curl, CURLOPT_COOKIE, m_options.cookie->c_str());
    if (m_options.extra_ca_file) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&*m_options.extra_ca_file));
    }

    // libcurl reads only the lower-case http_proxy for plain http; the upper-case spelling
    // is the common one on desktops, so it is honoured as well. no_proxy still applies.
    std::optional<std::string> proxy = m_options.proxy_url;
    // An explicit proxy_url wins, then the lower-case variable, which libcurl finds unaided. The
    // upper-case https_proxy and all_proxy need no help, as libcurl reads both spellings of those.
    if (!proxy && is_http_url(request.url) && !environment("http_proxy"))
        proxy = environment("HTTP_PROXY");
    if (proxy)
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());

    // Nothing is merged: a name found in both lists is added twice, the client's own value first.
    for (auto const* list : { &m_options.default_headers, &request.headers }) {
        for (auto const& header : *list) {
            // libcurl drops a header written as "Name:" with nothing after it; the ";" form
            // sends it with an empty value, as asked.
            auto line = header.value.empty() ? fmt::format("{};", header.name)
                                             : fmt::format("{}: {}", header.name, header.value);
            if (!easy.add_header(line))
                return fail(AppError::http("out of memory"));
        }
    }
    if (easy.headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl to expect no body. With only the method's name changed to HEAD it would
        // wait for the bytes that Content-Length announces.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // Setting post fields turns the request into a POST, while the custom name above still
        // decides the word sent. A POST gets this even when empty, so that it announces a length
        // of 0; a DELETE without a body skips it.
        if (request.method == "POST" || !request.body.empty()) {
            // The explicit size lets the body contain zero bytes. libcurl keeps only the pointer
            // to the data, so the request must stay unchanged until the transfer ends.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    auto code = perform_until_stopped(curl, m_options.stop);
    // The checks from here on depend on their order. An early end that was asked for becomes
    // success first; an oversized body also ends as a write error and must be named before the
    // general case. A stop and the caller's abort share one code, so the token is asked first and
    // what remains is the abort. A stop that arrives just as the transfer succeeds still discards
    // the response.
    if (code == CURLE_WRITE_ERROR && transfer.stopped_after_headers)
        code = CURLE_OK;
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail(AppError::http(fmt::format("response body exceeds {} bytes", m_options.max_response_bytes)));
    if (m_options.stop.stop_requested())
        return stopped_failure();
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return fail(AppError::http("request cancelled"));
    if (code != CURLE_OK) {
        auto reason = transport_failure_reason(code);
        std::string_view detail(error_buffer);
        // The error buffer holds details only for some failures; otherwise the general text for
        // the code is used, which quotes no URL and needs no masking.
        if (detail.empty())
            return fail(AppError::http(curl_easy_strerror(code), reason));
        auto text = fmt::format("{}: {}", curl_easy_strerror(code), trim_http_space(detail));
        return fail(AppError::http(without_proxy_credentials(std::move(text), proxy), reason));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // The explicit move is needed because a member of a local variable is not moved on return by
    // itself; without it the whole body would be copied.
    return std::move(transfer.response);
}

// For the service "search" a time-out gives "search-timeout". Every other reason, Stopped
// included, ends in "-failed".
std::string http_failure_text(std::string_view service, AppError const& error)
{
    if (error.is(AppError::Reason::Unreachable))
        return fmt::format("{}-unreachable", service);
    if (error.is(AppError::Reason::TimedOut))
        return fmt::format("{}-timeout", service);
    return fmt::format("{}-failed", service);
}

}
