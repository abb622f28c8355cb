/*
 * Checks the ordered list of page URLs built from a web origin and a user name: the user's live
 * page first, then four fixed pages.
 */
#include "live_client/session_cookie.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vanto::live {
namespace {

TEST(SessionCookie, PageListWithCleanedEncodedName)
{
    auto pages = build_cookie_pages("https://web.example", std::string("  @@alice "));
    std::vector<std::string> expected = {
        "https://web.example/@alice/live",
        "https://web.example/explore",
        "https://web.example/foryou",
        "https://web.example/login",
        "https://web.example/",
    };
    EXPECT_EQ(pages, expected);
    // Cleaning leaves nothing of a lone @, so the live page is dropped and 5 pages become 4.
    EXPECT_EQ(build_cookie_pages("https://web.example", std::string("@")).size(), 4u);
    EXPECT_EQ(build_cookie_pages("https://web.example", std::string("")).front(), "https://web.example/explore");
    EXPECT_EQ(
        build_cookie_pages("https://web.example", std::string("a/b?c")).front(), "https://web.example/@a%2Fb%3Fc/live");
}

}
}
