#include "fakes/fake_groq.hpp"
#include "song_fixture.hpp"
#include "song_requests/settings.hpp"

namespace vanto::song_requests::testing {
namespace {

Json view_of(SongRequestApp const& app)
{
    auto settings = load_song_request_settings(app);
    EXPECT_TRUE(settings.has_value());
    return normalize_song_settings(app, settings.value_or(Json::object()));
}

TEST_F(SongRequestTest, DefaultsWithNothingStored)
{
    EXPECT_EQ(view_of(app),
        (Json {
            { "enabled", false },
            { "prefixes", Json::array({ "request", "req" }) },
            { "smartAiEnabled", false },
            { "hasApiKey", false },
            { "maskedApiKey", "" },
            { "theme", "karaoke-queue" },
            { "overlayTitle", "REQUEST LAGU" },
            { "visibleCount", 5 },
            { "maxList", 5 },
            { "model", "llama-3.1-8b-instant" },
        }));
}

TEST_F(SongRequestTest, SaveAppliesEachFieldByItsOwnRule)
{
    struct Case {
        char const* name;
        Json body;
        char const* field;
        Json stored;
    };
    std::vector<Case> const cases {
        { "prefixes cleaned", Json { { "prefixes", Json::array({ "  Minta  ", 5, "", "LAGU" }) } }, "prefixes",
            Json::array({ "Minta", "LAGU" }) },
        { "no usable prefix", Json { { "prefixes", Json::array({ 1, " " }) } }, "prefixes",
            Json::array({ "request", "req" }) },
        { "empty prefixes", Json { { "prefixes", Json::array() } }, "prefixes", Json::array({ "request", "req" }) },
        { "long prefix cut", Json { { "prefixes", Json::array({ std::string(30, 'p') }) } }, "prefixes",
            Json::array({ std::string(24, 'p') }) },
        { "ninth prefix dropped", Json { { "prefixes", Json::array({ "a", "b", "c", "d", "e", "f", "g", "h", "i" }) } },
            "prefixes", Json::array({ "a", "b", "c", "d", "e", "f", "g", "h" }) },
        { "prefixes not an array", Json { { "prefixes", "req" } }, "prefixes", Json::array({ "request", "req" }) },
        { "theme in capitals", Json { { "theme", "Vanto-Playlist" } }, "theme", "karaoke-queue" },
        { "theme playlist", Json { { "theme", "vanto-playlist" } }, "theme", "vanto-playlist" },
        { "visible 0", Json { { "visibleCount", 0 } }, "visibleCount", 1 },
        { "visible -4", Json { { "visibleCount", -4 } }, "visibleCount", 1 },
        { "visible 40", Json { { "visibleCount", 40 } }, "visibleCount", 12 },
        { "visible 3.5", Json { { "visibleCount", 3.5 } }, "visibleCount", 5 },
        { "visible text", Json { { "visibleCount", "7" } }, "visibleCount", 5 },
        { "title cut", Json { { "overlayTitle", std::string(70, 't') } }, "overlayTitle", std::string(60, 't') },
        { "blank title", Json { { "overlayTitle", "   " } }, "overlayTitle", "" },
        { "enabled text", Json { { "enabled", "true" } }, "enabled", false },
        { "blank key keeps none", Json { { "groqApiKey", "  " } }, "groqApiKey", "" },
        { "key trimmed", Json { { "groqApiKey", "  gsk_abcdef  " } }, "groqApiKey", "gsk_abcdef" },
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(store::kv_delete(parts->store.ref(), SONG_REQUESTS_NAMESPACE, "settings").has_value());
        auto saved = save_song_request_settings(app, c.body);
        ASSERT_TRUE(saved.has_value()) << c.name;
        EXPECT_EQ((*get("settings"))[c.field], c.stored) << c.name;
    }
}

TEST_F(SongRequestTest, ViewNeverHoldsTheKeyAndMasksItsLastFourCharacters)
{
    auto saved
        = save_song_request_settings(app, Json { { "groqApiKey", "gsk_secret_1234" }, { "testConnection", false } });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["maskedApiKey"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20221234");
    EXPECT_EQ((*saved)["hasApiKey"], true);
    EXPECT_EQ(saved->dump().find("secret"), std::string::npos);
    EXPECT_FALSE((*get("settings")).contains("testConnection"));

    save_settings(Json { { "groqApiKey", "abc" } });
    EXPECT_EQ(view_of(app)["maskedApiKey"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022abc");
    save_settings(Json { { "groqApiKey", "kunci-ñéü→" } });
    EXPECT_EQ(view_of(app)["maskedApiKey"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022ñéü→");
}

TEST_F(SongRequestTest, StoredValuesOfOtherKindsReadAsDefaultsInTheView)
{
    save_settings(Json { { "enabled", "yes" }, { "theme", 3 }, { "overlayTitle", "" }, { "visibleCount", 99 },
        { "groqApiKey", 7 }, { "custom", "kept" } });
    set_max_list(0);
    auto view = view_of(app);
    EXPECT_EQ(view["enabled"], false);
    EXPECT_EQ(view["theme"], "karaoke-queue");
    EXPECT_EQ(view["overlayTitle"], "");
    EXPECT_EQ(view["visibleCount"], 12);
    EXPECT_EQ(view["hasApiKey"], false);
    EXPECT_EQ(view["maxList"], 1);
    ASSERT_TRUE(save_song_request_settings(app, Json { { "enabled", true } }).has_value());
    EXPECT_EQ((*get("settings"))["custom"], "kept");
}

TEST_F(SongRequestTest, BodiesThatAreNotObjectsSaveTheSettingsUnchanged)
{
    save_settings(Json { { "enabled", true }, { "overlayTitle", "Lagu" } });
    for (auto const& body : { Json::array({ 1 }), Json(5), Json() }) {
        auto saved = save_song_request_settings(app, body);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ((*saved)["overlayTitle"], "Lagu");
        EXPECT_EQ((*saved)["enabled"], true);
    }
}

TEST_F(SongRequestTest, SwitchingOffEmptiesTheAiQueueButClearingTheKeyDoesNot)
{
    (*parts->pending.lock())->push_back(Json { { "seq", 1 } });
    ASSERT_TRUE(clear_groq_api_key(app).has_value());
    EXPECT_EQ((*parts->pending.lock())->size(), 1u);
    ASSERT_TRUE(save_song_request_settings(app, Json::object()).has_value());
    EXPECT_TRUE((*parts->pending.lock())->empty());
}

TEST_F(SongRequestTest, ClearingTheKeyAlsoSwitchesTheClassifierOff)
{
    save_settings(
        Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", "gsk_1" }, { "overlayTitle", "X" } });
    auto cleared = clear_groq_api_key(app);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ((*cleared)["hasApiKey"], false);
    EXPECT_EQ((*cleared)["smartAiEnabled"], false);
    EXPECT_EQ((*cleared)["enabled"], true);
    EXPECT_EQ((*get("settings"))["groqApiKey"], "");
    // A blank key in a later save does not bring anything back.
    auto saved = save_song_request_settings(app, Json { { "groqApiKey", " " } });
    EXPECT_EQ((*saved)["hasApiKey"], false);
}

TEST_F(SongRequestTest, PrefixesForDetectionAreLowerCasedWithoutCut)
{
    EXPECT_EQ(song_request_prefixes(Json { { "prefixes", Json::array({ " MINTA ", 3, "Straße" }) } }),
        (std::vector<std::string> { "minta", "straße" }));
    EXPECT_EQ(song_request_prefixes(Json { { "prefixes", Json::array({ " " }) } }),
        (std::vector<std::string> { "request", "req" }));
    EXPECT_EQ(song_request_prefixes(Json { { "prefixes", "req" } }), (std::vector<std::string> { "request", "req" }));
}

class SettingsConnectionTest : public SongRequestTest {
protected:
    fakes::TestCertificates certificates;
    fakes::FakeGroqServer groq { certificates, { fakes::groq_results_reply(Json::array()) } };
    SongRequestHandle connected
        = make_handle(parts, GroqEndpoint { .base_url = groq.base_url(), .extra_ca_file = certificates.ca_file() });
};

TEST_F(SettingsConnectionTest, TestsTheKeySentInTheSameBodyBeforeSaving)
{
    auto saved = save_song_request_settings(
        *connected, Json { { "groqApiKey", " gsk_new " }, { "testConnection", true }, { "enabled", true } });
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    auto requests = groq.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer gsk_new");
    EXPECT_EQ((*get("settings"))["groqApiKey"], "gsk_new");
}

TEST_F(SettingsConnectionTest, ARefusedKeyFailsTheSaveAndKeepsTheOldSettings)
{
    save_settings(Json { { "groqApiKey", "gsk_old" }, { "enabled", false } });
    groq.set_replies({ fakes::FakeGroqReply {
        .status = 401, .reason = "Unauthorized", .body = R"({"error":{"message":"Invalid API Key"}})" } });
    auto saved = save_song_request_settings(
        *connected, Json { { "groqApiKey", "gsk_bad" }, { "testConnection", true }, { "enabled", true } });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Invalid API Key");
    EXPECT_EQ(*get("settings"), (Json { { "groqApiKey", "gsk_old" }, { "enabled", false } }));
}

}
}
