#pragma once

#include <string_view>

namespace vanto::overlay {

// Whether a request's Accept-Encoding takes a Brotli stream as the reply's body: "br" named
// with a weight above zero, or "*" so named while "br" is not named at all. A weight that is
// not written as HTTP writes one refuses, since the plain body always does.
bool accepts_brotli(std::string_view accept_encoding);

}
