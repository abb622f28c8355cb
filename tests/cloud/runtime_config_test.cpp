/*
 * Exercises the JSON that an overlay page fetches with the token embedded in it. The tests load a
 * page through the harness, cut the token out of its HTML and pass it to package_runtime_config,
 * which joins the token's session, the stored overlay config, the app state and the package record
 * into one reply. Refusals are driven by moving the harness clock and editing the package cache.
 * The last test calls the welcome card helpers directly, with defaults, wrongly typed values and
 * HTML escaping.
 */
#include "cloud/runtime_config.hpp"
#include "cloud/serving_fixture.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;

TEST(RuntimeConfig, AnswersTheSessionOfAToken)
{
    ServingHarness harness;
    // The context's callbacks are replaced by stubs that echo the session they are given, so the
    // reply shows that the session came from the token and not from the query, which carries the
    // token alone.
    auto context = harness.context();
    context.latest_join_seq = [] { return std::optional<std::int64_t>(42); };
    context.load_app_state = [](std::string const& session) -> Result<Json> {
        return Json { { "session", session }, { "joinOverlay", Json { { "statusText", "Hi" } } } };
    };
    context.get_overlay_config
        = [](std::string const& session, std::string const& overlay, std::string const& cfg) -> Result<Json> {
        if (overlay == "o" && cfg == "c")
            return Json { { "config", Json { { "templateId", "stored" }, { "from", session } } } };
        // An unknown config is a successful result whose body says ok false, so the caller has to
        // look into the body to notice it.
        return Json { { "error", "config-not-found" }, { "ok", false } };
    };
    auto live = harness.page("/overlay/package/neon-glow", "sid=s1&overlayId=o&cfg=c&theme=%20neon%20");
    auto response = package_runtime_config(context, "token=" + token_in(live->body));
    ASSERT_EQ(response.status, 200) << response.body;
    auto body = body_of(response);
    EXPECT_EQ(body["runtimeMode"], "overlay");
    EXPECT_EQ(body["eventTransport"], (Json { { "apiBaseUrl", "" }, { "mode", "poll" }, { "since", 42 } }));
    // The theme given to the page replaces the stored templateId after trimming: "stored" becomes
    // "neon". The session block below keeps the decoded text " neon " with its spaces.
    EXPECT_EQ(body["config"], (Json { { "templateId", "neon" }, { "from", "s1" } }));
    EXPECT_EQ(body["session"],
        (Json { { "cfg", "c" }, { "overlayId", "o" }, { "sessionId", "s1" }, { "themeId", " neon " } }));
    EXPECT_EQ(body["state"]["session"], "s1");
    EXPECT_EQ(body["package"]["version"], "1.2.0");
    EXPECT_EQ(body["runtimeApiVersion"], "overlay-runtime-v1");
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["welcomeCard"]["templateId"], "neon");

    // A blank cfg falls back to the state's join overlay; a preview gets window messages.
    auto preview = harness.page("/overlay/package/neon-glow", "overlayId=o&cfg=%20&preview=1");
    auto preview_body = body_of(package_runtime_config(context, "token=" + token_in(preview->body)));
    EXPECT_EQ(preview_body["runtimeMode"], "preview");
    EXPECT_EQ(preview_body["eventTransport"], (Json { { "mode", "post-message" }, { "since", 0 } }));
    EXPECT_EQ(preview_body["config"], (Json { { "statusText", "Hi" } }));

    // A failed TikTok lock reads as 0; a failed state load as an empty object.
    context.latest_join_seq = [] { return std::optional<std::int64_t>(); };
    context.load_app_state = [](std::string const&) -> Result<Json> { return fail_message("x"); };
    // The live token is used a second time here, so reading the config does not use it up.
    auto fallback = body_of(package_runtime_config(context, "token=" + token_in(live->body)));
    EXPECT_EQ(fallback["eventTransport"]["since"], 0);
    EXPECT_EQ(fallback["state"], Json::object());
}

TEST(RuntimeConfig, RefusesMissingExpiredAndUninstalledTokens)
{
    ServingHarness harness;
    // Asks for 2.0.0 explicitly, so that this token is bound to the package record that is removed
    // at the end.
    auto page = harness.page("/overlay/package/neon-glow", "version=2.0.0");
    auto token = token_in(page->body);
    auto refusal = [&](std::string const& query) {
        auto response = package_runtime_config(harness.context(), query);
        EXPECT_EQ(response.status, 403) << query;
        return body_of(response)["error"].get<std::string>();
    };
    EXPECT_EQ(refusal(""), TOKEN_NOT_FOUND);
    EXPECT_EQ(refusal("token=abc"), TOKEN_NOT_FOUND);
    // A record without an expiry time counts as expired, not as valid for ever.
    harness.put_token("no-expiry", Json { { "packageId", "neon-glow" }, { "version", "1.2.0" } });
    EXPECT_EQ(refusal("token=no-expiry"), TOKEN_EXPIRED);

    // The token was issued at 1,700,000,000,000 and lasts 600,000 ms, ten minutes. It still works
    // one millisecond before the end and is refused at the exact end.
    harness.store.clock.set_unix_ms(1'700'000'600'000 - 1);
    EXPECT_EQ(package_runtime_config(harness.context(), "token=" + token).status, 200);
    harness.store.clock.set_unix_ms(1'700'000'600'000);
    EXPECT_EQ(refusal("token=" + token), TOKEN_EXPIRED);

    // The clock goes back into the token's lifetime, or the expiry would be reported before the
    // missing package could be.
    harness.store.clock.set_unix_ms(1'700'000'000'000);
    auto cache = *load_package_catalog(harness.store.ref());
    // Index 1 is version 2.0.0, the second one the harness installs. Version 1.2.0 stays, so the
    // refusal shows that the exact version is looked up, not just the package id.
    cache["packages"].erase(1);
    ASSERT_TRUE(store::kv_put(harness.store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY, cache));
    EXPECT_EQ(refusal("token=" + token), PACKAGE_NOT_INSTALLED);
}

TEST(RuntimeConfig, RendersTheWelcomeCard)
{
    EXPECT_EQ(render_welcome_card(nullptr),
        (Json { { "fontSize", 18 }, { "kind", "welcome-card-template" }, { "statusText", "Sudah Join" },
            { "templateId", "glass" },
            { "visibleFields",
                Json { { "avatar", true }, { "badgeLevelUser", true }, { "message", true }, { "time", false },
                    { "username", true } } },
            { "htmlTemplate",
                "<div class=\"vanto-welcome-card vanto-welcome-card-glass\" data-vanto-welcome-card>"
                "<img data-vanto-field=\"avatar\" class=\"vanto-welcome-avatar\" src=\"{{avatar}}\" alt=\"\">"
                "<span data-vanto-field=\"copy\" class=\"vanto-welcome-copy\">"
                "<span data-vanto-field=\"username\" class=\"vanto-welcome-name\">{{displayName}}</span>"
                "<span data-vanto-field=\"badgeLevelUser\" class=\"vanto-welcome-level\">{{level}}</span>"
                "<span data-vanto-field=\"message\" class=\"vanto-welcome-message\">Sudah "
                "Join</span></span></div>" } }));

    // Each value tries one rule. The fraction 20.5 is no valid size and gives the default 18, and
    // the text "no" is no boolean, so message stays visible. The false avatar in visibleFields
    // holds against showAvatar true, while time stays false although visibleFields asks for it.
    auto card = render_welcome_card(Json::parse(R"({"statusText":"a<b","templateId":"x\"y","fontSize":20.5,
        "visibleFields":{"avatar":false,"time":true},"showAvatar":true,"showUsername":false,"message":"no","badgeLevelUser":false})"));
    EXPECT_EQ(card["statusText"], "a<b");
    EXPECT_EQ(card["templateId"], "x\"y");
    EXPECT_EQ(card["fontSize"], 18);
    EXPECT_EQ(card["visibleFields"],
        (Json { { "avatar", false }, { "badgeLevelUser", false }, { "message", true }, { "time", false },
            { "username", false } }));
    // The JSON fields above keep the raw text; escaping is done only where the values enter the
    // HTML, both in the class attribute and in the text.
    auto html = card["htmlTemplate"].get<std::string>();
    EXPECT_NE(html.find("vanto-welcome-card-x&quot;y\""), std::string::npos);
    EXPECT_NE(html.find(">a&lt;b</span>"), std::string::npos);
    EXPECT_EQ(render_welcome_card(Json { { "fontSize", 30 }, { "templateId", 5 } })["templateId"], "glass");
    EXPECT_EQ(render_welcome_card(Json { { "fontSize", 30 } })["fontSize"], 30);

    // A blank theme adds no templateId, and a null config stays null instead of turning into an
    // object; otherwise the trimmed theme overwrites the old value.
    EXPECT_EQ(apply_template_id(Json::object(), "  "), Json::object());
    EXPECT_EQ(apply_template_id(nullptr, "neon"), nullptr);
    EXPECT_EQ(apply_template_id(Json { { "templateId", "a" } }, " neon "), (Json { { "templateId", "neon" } }));
}

}
}
