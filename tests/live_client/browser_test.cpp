#include "live_client/browser.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace vanto::live {
namespace {

TEST(BrowserIdentity, PicksEveryPoolEntry)
{
    std::set<std::string_view> seen;
    for (int i = 0; i < 600 && seen.size() < USER_AGENT_POOL.size(); ++i)
        seen.insert(pick_user_agent());
    EXPECT_EQ(seen.size(), USER_AGENT_POOL.size());
}

TEST(BrowserIdentity, ExtractsTtwid)
{
    EXPECT_EQ(extract_ttwid("ttwid=abc123; Path=/; HttpOnly"), "abc123");
    EXPECT_EQ(extract_ttwid("ttwid=abc"), "abc");
    EXPECT_EQ(extract_ttwid("ttwid=; Path=/"), std::nullopt);
    EXPECT_EQ(extract_ttwid("TTWID=abc"), std::nullopt);
    EXPECT_EQ(extract_ttwid("other=1; ttwid=abc"), std::nullopt);
}

}
}
