#include "live_client/ws_client.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <utility>
#include <vector>

namespace vanto::live {
namespace {

// The push channel's host and port: a port that does not fit 16 bits is refused, never
// replaced by the scheme's default.
TEST(WsUrl, SplitHostPortRefusesAPortItCannotRead)
{
    struct Case {
        char const* authority;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    for (auto const& [authority, expected] : std::vector<Case> {
             { "push.example", std::pair<std::string, std::uint16_t> { "push.example", 443 } },
             { "push.example:8443", std::pair<std::string, std::uint16_t> { "push.example", 8443 } },
             { "[::1]:9443", std::pair<std::string, std::uint16_t> { "::1", 9443 } },
             { "push.example:99999", std::nullopt },
             { "push.example:+80", std::nullopt },
             { "push.example:8o", std::nullopt },
         }) {
        auto parsed = split_host_port(authority, 443);
        EXPECT_EQ(parsed ? std::optional(std::pair(parsed->host, parsed->port)) : std::nullopt, expected) << authority;
    }
}

}
}
