/*
 * Checks how an overlay configuration is keyed, saved and read back. Saving calls
 * save_overlay_config directly, while reading goes through the fixture's router, so a match shows
 * that both sides derive the same key. The fixture's manual clock stands still, which makes
 * timestamps and generated names exact.
 */
#include "overlay_fixture.hpp"
#include "overlay_server/overlay_config.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

using OverlayConfig = OverlayFixture;

// The configuration as its route reads it, with the permit the read is charged for.
Result<Json> read_config(OverlayFixture& fixture, std::string const& query)
{
    auto outcome = fixture.route("GET", "/api/overlay/config?" + query);
    if (outcome.failure)
        return fail_message(*outcome.failure);
    // The body is parsed whatever the status, so an error reply also comes back as a value.
    return Json::parse(outcome.response.value().body);
}

}

TEST_F(OverlayConfig, KeysAndRoundTrip)
{
    EXPECT_EQ(overlay_config_key("Studio One", "Chat Box", "Main"), "studio-one:chat-box:main");
    // "***" leaves nothing usable after cleaning, so the part falls back to "cfg".
    EXPECT_EQ(overlay_config_key("default", "overlay", "***"), "default:overlay:cfg");

    auto saved = save_overlay_config(context,
        Json {
            { "sessionId", "abc" }, { "overlayId", "chat" }, { "cfg", "main" }, { "config", { { "color", "red" } } } })
                     .value();
    EXPECT_EQ(saved["sid"], "abc");
    EXPECT_EQ(saved["updatedAt"], clock->unix_ms());
    EXPECT_EQ(read_config(*this, "sid=abc&overlayId=chat&cfg=main").value(), saved);

    // A present sid hides sessionId even when it is not a string: 5 gives "default", not "abc".
    auto with_both
        = save_overlay_config(context, Json { { "sid", 5 }, { "sessionId", "abc" }, { "cfg", "x" } }).value();
    EXPECT_EQ(with_both["sid"], "default");

    auto generated = save_overlay_config(context, Json::object()).value();
    EXPECT_EQ(generated["cfg"], "cfg_" + std::to_string(clock->unix_ms()));
    EXPECT_EQ(generated["config"], Json::object());
    EXPECT_EQ(read_config(*this, "cfg=" + generated["cfg"].get<std::string>()).value(), generated);

    // An explicit null is stored as null; only a missing config becomes an empty object.
    auto null_config = save_overlay_config(context, Json { { "cfg", "n" }, { "config", nullptr } }).value();
    EXPECT_TRUE(null_config["config"].is_null());
}

TEST_F(OverlayConfig, StoreFailureIsAFailure)
{
    // The stub replaces the store's read after the fixture is built; its text must arrive
    // unchanged as the route's failure.
    context.services.kv.get
        = [](StoredReadPermit const&, std::string const&, std::string const&) -> Result<std::optional<Json>> {
        return fail_message("Database lock failed.");
    };
    EXPECT_EQ(read_config(*this, "cfg=x").error().text(), "Database lock failed.");
}
