#pragma once

#include "common/app_error.hpp"

#include <string>
#include <string_view>

namespace vanto {

inline constexpr char const* URL_SCHEME_REFUSED = "URL harus http atau https.";

// Reads an address as a browser takes it and answers an RFC 3986 address for it: Unicode
// white space trimmed, tabs and line breaks dropped, "\" before the query and any number of
// slashes after the scheme read as a browser reads them, scheme and host lower-cased, an
// international host in its ASCII form, the default port dropped, "/" as the least path, dot
// segments resolved, and every character that RFC 3986 does not allow where it stands
// percent-encoded (a browser leaves "[", "]", "|", "^" and "\" in a path or query as they
// are; these are encoded too). Only http and https addresses are accepted ("URL harus http
// atau https."); text without a scheme fails with "relative URL without a base", a broken
// authority with what is broken in it ("empty host", "invalid port number", "invalid IPv6
// address", "invalid domain character", "invalid user information" for a second "@").
Result<std::string> normalize_external_url(std::string_view address);

}
