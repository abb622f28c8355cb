#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto::cloud::detail {

// The value of the first pair of a raw query whose percent-decoded key (with "+" as a
// space) equals `name`; a pair without "=" gives the empty text.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

std::string percent_decode(std::string_view text);

// Percent-encodes everything but the unreserved characters and "/".
std::string percent_encode_path(std::string_view text);

}
