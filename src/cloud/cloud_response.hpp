#pragma once

#include "common/file_descriptor.hpp"
#include "common/http_contract.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vanto::cloud {

// What a package route asks of the local server: the method, the percent-decoded path and
// the raw query text.
struct CloudRequest {
    std::string method;
    std::string path;
    std::string query;
};

// A body sent from an open file, so that a package's images, fonts and media go out from
// the install folder as the local server writes them, never read whole.
struct CloudFileBody {
    FileDescriptor file;
    std::uint64_t length = 0;
};

// An answer of the package routes; the shell hands it to the overlay server, which adds
// its standard headers.
struct CloudResponse {
    std::uint16_t status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body instead of `body`.
    std::shared_ptr<CloudFileBody> file_body;
};

// Compact JSON with keys in byte order.
CloudResponse json_reply(std::uint16_t status, std::string reason, Json const& value);

}
