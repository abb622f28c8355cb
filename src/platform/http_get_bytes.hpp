#pragma once

#include "common/app_error.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace vanto {

struct FetchedBytes {
    std::string body;
    // The reply's Content-Type as received, or empty when it is missing or holds a byte
    // outside TAB and printable ASCII.
    std::string content_type;
};

struct HttpGetBytesLimits {
    // A stalled host must not hold its caller for ever (thumbnails, the start-up sync).
    std::chrono::milliseconds total_timeout { 15'000 };
    std::size_t max_body_bytes = 10 * 1024 * 1024;
};

// One GET of any http or https URL with a client of its own (redirects followed, at most
// ten). A status outside 200..299 fails with "HTTP <code>"; the client's own texts for
// parse, connection, TLS, time-out and body failures pass through unchanged.
Result<FetchedBytes> http_get_bytes(std::string const& url, HttpGetBytesLimits limits = {});

}
