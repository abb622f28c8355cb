#pragma once

#include "common/app_error.hpp"
#include "common/process_stop.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

struct HttpHeader {
    std::string name;
    std::string value;
};

enum class FollowRedirects { No, Yes };
enum class ReadBody { Yes, No };

struct HttpClientOptions {
    // Sent as User-Agent with every request; empty sends none.
    std::string user_agent;
    // Sent with every request, in this order, before the request's own headers.
    std::vector<HttpHeader> default_headers;
    // A Cookie header value for every request; never logged and never part of an error text.
    std::optional<std::string> cookie;
    std::chrono::milliseconds connect_timeout { 10'000 };
    std::chrono::milliseconds total_timeout { 30'000 };
    // Bodies longer than this fail the request instead of filling memory.
    std::size_t max_response_bytes = 8 * 1024 * 1024;
    FollowRedirects follow_redirects = FollowRedirects::No;
    // Every request through this proxy (http, https or socks URL). When absent, the usual
    // environment variables apply: http_proxy or HTTP_PROXY, https_proxy, all_proxy, no_proxy.
    std::optional<std::string> proxy_url;
    // A PEM file trusted in addition to the system's roots. When absent, VANTO_EXTRA_CA_FILE
    // is read from the environment. Peer and host-name verification are always on.
    std::optional<std::string> extra_ca_file;
    // Once it is requested no request starts and a running one ends at once with an error
    // of reason Stopped. The program's own stop unless a caller brings another.
    std::stop_token stop = process_stop_token();
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // ReadBody::No ends the transfer once the final response's headers have arrived.
    ReadBody read_body = ReadBody::Yes;
};

struct HttpResponse {
    long status = 0;
    // Headers of the final response, in the order received (redirect hops are not kept).
    std::vector<HttpHeader> headers;
    std::string body;

    // The first header of that name (compared without letter case), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
    std::vector<std::string_view> headers_named(std::string_view name) const;
};

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// The fixed text a reply gives for a request to an outside service that got no answer:
// "<service>-unreachable", "<service>-timeout" or "<service>-failed". The error's own text
// (the HTTP library's, naming addresses and ports) belongs in the log, not in a reply.
std::string http_failure_text(std::string_view service, AppError const& error);

// Removes the user-info part (user name and password) of a URL, for texts that may be shown.
std::string redact_url_credentials(std::string_view url);

// A blocking HTTP client on libcurl: only the http and https schemes, time-outs, a size cap
// and TLS verification that cannot be switched off. One thread uses a client at a time.
class HttpClient {
public:
    // Fails with an Http error when the proxy URL is unusable or libcurl cannot be set up.
    static Result<HttpClient> create(HttpClientOptions options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Any status is a response; transport failures, time-outs and oversized bodies are Http
    // errors. Setting *abort (from any thread) ends a running request with an error.
    Result<HttpResponse> send(HttpRequest const& request, std::atomic<bool> const* abort = nullptr) const;
    Result<HttpResponse> get(std::string url, std::atomic<bool> const* abort = nullptr) const;

    HttpClientOptions const& options() const { return m_options; }

private:
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions m_options;
};

}
