#pragma once

#include "common/app_error.hpp"

#include <string>
#include <string_view>

namespace vanto {

inline constexpr char const* URL_SCHEME_REFUSED = "URL harus http atau https.";

// Reads an address the way a browser's URL parser does and answers its serialisation:
// Unicode white space trimmed, tabs and line breaks dropped, scheme and host lower-cased,
// an international host in its ASCII form, the default port dropped, "/" as the least path,
// dot segments resolved, and characters outside the URL's sets percent-encoded. Only http
// and https addresses are accepted ("URL harus http atau https."); text without a scheme
// fails with "relative URL without a base", a broken authority with the parser's own text.
Result<std::string> normalize_external_url(std::string_view address);

}
