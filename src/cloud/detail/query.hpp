#pragma once

#include <string>
#include <string_view>

namespace vanto::cloud::detail {

// Percent-encodes everything but the unreserved characters and "/".
std::string percent_encode_path(std::string_view text);

}
