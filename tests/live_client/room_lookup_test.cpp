/*
 * Checks both halves of the room lookup without a network: the request URL built from a config,
 * and the verdict on a reply body. The halves share no state, and the replies run through one
 * table whose expected text is either the room id or the error.
 */
#include "live_client/client_config_fixture.hpp"
#include "live_client/room_lookup.hpp"

#include <gtest/gtest.h>

namespace vanto::live {
namespace {

using testing::id_config;

TEST(RoomLookup, UrlCarriesTenPairsAndEncodedName)
{
    auto config = id_config();
    // Outer spaces and the leading @ are dropped, while the inner space, & and = are encoded so
    // that the name cannot add a pair of its own: "ali ce&x=1" becomes ali%20ce%26x%3D1.
    config.unique_id = "  @ali ce&x=1 ";
    config.service.web_origin = "https://web.example";
    EXPECT_EQ(build_room_lookup_url(config),
        "https://web.example/api-live/user/room?aid=1988&app_name=tiktok_web&device_platform=web_pc&app_language=id"
        "&browser_language=id-ID&region=ID&user_is_login=false&uniqueId=ali%20ce%26x%3D1&sourceType=54&staleTime="
        "600000");
}

TEST(RoomLookup, JudgesTheReply)
{
    struct Case {
        std::string body;
        std::string expected; // room id, or the error text
    };
    // The roomId must be a string, and "0" ends the lookup before the status counts. Status 2
    // means online; it is read from liveRoom, or from user when liveRoom has no usable number, and
    // counts as 0 when neither has one. The statusCode must be an integer, so 0.0 is treated as
    // absent.
    Case const cases[] = {
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":2}}})", "7001" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001","status":2}}})", "7001" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001","status":2},"liveRoom":{"status":"x"}}})", "7001" },
        { R"({"statusCode":0,"data":{"user":{"roomId":7001},"liveRoom":{"status":2}}})",
            "room id missing from response" },
        { R"({"statusCode":0,"data":{}})", "room id missing from response" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"0"}}})", "host not online: no active room" },
        { R"({"statusCode":0,"data":{"user":{"roomId":""}}})", "host not online: no active room" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":4}}})",
            "host not online: status=4" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001"}}})", "host not online: status=0" },
        { R"({"statusCode":0.0})", "invalid response: no statusCode in response" },
        { R"({"data":{}})", "invalid response: no statusCode in response" },
        { R"({"statusCode":19881007})", "user not found: alice" },
        { R"({"statusCode":10011})", "invalid response: tiktok api statusCode=10011" },
    };
    for (auto const& c : cases) {
        auto result = parse_room_lookup_body(c.body, "alice");
        EXPECT_EQ(result ? *result : result.error().text(), c.expected) << c.body;
    }
    auto html = parse_room_lookup_body("<html>blocked</html>", "alice");
    // Only a failed result holds an error to read, so the test stops here if the page was
    // accepted.
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind(), LiveClientError::Kind::Json);
    EXPECT_NE(html.error().text().find("expected value"), std::string::npos) << html.error().text();
}

}
}
