/*
 * Percent-encodes text for a URL path and leaves slashes alone: "a b/c" becomes "a%20b/c".
 */
#include "cloud/detail/query.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace vanto::cloud::detail {

std::string percent_encode_path(std::string_view text)
{
    static constexpr auto KEPT = boost::urls::unreserved_chars + '/';
    return boost::urls::encode(text, KEPT);
}

}
