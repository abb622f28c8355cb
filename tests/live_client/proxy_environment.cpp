#include <cstdlib>
#include <initializer_list>

namespace {

// Tests never take a proxy from the machine they run on: cleared before any test starts.
bool const proxy_environment_cleared = [] {
    for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
             "no_proxy", "NO_PROXY", "VANTO_LIVE_WEB_ORIGIN", "VANTO_LIVE_WS_HOST", "VANTO_EXTRA_CA_FILE" })
        unsetenv(name);
    return true;
}();

}
