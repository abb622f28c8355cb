#include "song_fixture.hpp"
#include "song_requests/actions.hpp"
#include "song_requests/detection.hpp"

namespace vanto::song_requests::testing {
namespace {

std::vector<std::string> const DEFAULT_PREFIXES { "request", "req" };

TEST(MatchSongRequestPrefix, FindsTheTitleAfterAPrefix)
{
    struct Case {
        char const* comment;
        std::optional<char const*> title;
    };
    Case const cases[] = {
        { "request Gedung Tua", "Gedung Tua" },
        { "req Gedung Tua", "Gedung Tua" },
        { "requestGedung Tua", std::nullopt },
        { "reqGedung", std::nullopt },
        { "REQ GEDUNG TUA", "GEDUNG TUA" },
        { "  Req   Gedung   Tua  ", "Gedung Tua" },
        { "req: Gedung Tua", "Gedung Tua" },
        { "req - Gedung Tua", "Gedung Tua" },
        { "req:-Gedung Tua", "Gedung Tua" },
        { "req-Gedung Tua", "Gedung Tua" },
        { "req", std::nullopt },
        { "req :- ...", std::nullopt },
        { "req Gedung Tua ya", "Gedung Tua" },
        { "req Gedung Tua KAK!!", "Gedung Tua" },
        { "req Gedung Tua dong ya", "Gedung Tua dong" },
        { "req ya", std::nullopt },
        { "req Gedung Tua, please", "Gedung Tua" },
        { "req ...Gedung Tua...", "Gedung Tua" },
        { "req\u3000Lagu", "Lagu" },
        { "request: req", "req" },
    };
    for (auto const& c : cases) {
        auto title = match_song_request_prefix(c.comment, DEFAULT_PREFIXES);
        if (c.title)
            EXPECT_EQ(title, std::optional<std::string>(*c.title)) << c.comment;
        else
            EXPECT_EQ(title, std::nullopt) << c.comment;
    }
}

TEST(MatchSongRequestPrefix, CutsOnCharacterBoundariesWhenLowerCasingChangesLengths)
{
    // "ẞ" (three bytes) lower-cases to "ß" (two): a byte cut would split it.
    EXPECT_EQ(match_song_request_prefix("ẞ Lagu Indah", { "ß" }), "Lagu Indah");
    EXPECT_EQ(match_song_request_prefix("ẞLagu", { "ß" }), std::nullopt);
    // "İ" lower-cases to "i" and a combining dot; a prefix that ends between them never matches.
    EXPECT_EQ(match_song_request_prefix("İ Lagu", { "i" }), std::nullopt);
    EXPECT_EQ(match_song_request_prefix("İ Lagu", { "i\u0307" }), "Lagu");
    // Kelvin sign lower-cases to a plain "k" (three bytes to one).
    EXPECT_EQ(match_song_request_prefix("\u212Aak Lagu", { "kak" }), "Lagu");
    // A second prefix is tried when the first one gives nothing.
    EXPECT_EQ(match_song_request_prefix("minta lagu Gedung", { "minta", "minta lagu" }), "lagu Gedung");
    EXPECT_EQ(match_song_request_prefix("minta ya", { "minta", "minta ya" }), std::nullopt);
    // Malformed UTF-8 never makes matching fail.
    EXPECT_EQ(match_song_request_prefix("req \xC3 Lagu", DEFAULT_PREFIXES), "\xC3 Lagu");
}

TEST(IsPlausibleSongComment, KeepsOnlyShortWordyComments)
{
    struct Case {
        std::string comment;
        bool plausible;
    };
    std::vector<Case> const cases {
        { "Gedung Tua", true },
        { "a", false },
        { "ab", true },
        { std::string(100, 'a'), true },
        { std::string(101, 'a'), false },
        { "  " + std::string(100, 'a') + "  ", true },
        { "1 2 3 4 5 6 7 8 9 10 11 12", true },
        { "1 2 3 4 5 6 7 8 9 10 11 12 13", false },
        { "lagu https://youtu.be/x", false },
        { "lagu HTTPS://youtu.be/x", true },
        { "?!?!", false },
        { "🎵🎶", false },
        { "日本", true },
        { "HALO", false },
        { "Terima Kasih", false },
        { "halo kak", true },
        { "apa kabar", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_plausible_song_comment(c.comment), c.plausible) << c.comment;
}

TEST(PendingHasSeq, ComparesSeqAsJsonValues)
{
    PendingAiComments pending { Json { { "seq", 5 } }, Json { { "message", "x" } } };
    EXPECT_TRUE(pending_has_seq(pending, Json { { "seq", 5 } }));
    EXPECT_FALSE(pending_has_seq(pending, Json { { "seq", "5" } }));
    EXPECT_TRUE(pending_has_seq(pending, Json { { "message", "no seq" } }));
    EXPECT_FALSE(pending_has_seq({ Json { { "seq", 5 } } }, Json { { "message", "no seq" } }));
}

Json chat(std::string message, std::int64_t seq = 1)
{
    return Json { { "eventType", "message" }, { "message", std::move(message) }, { "username", "Viewer1" },
        { "displayName", "Viewer One" }, { "avatar", "https://img/v.png" }, { "seq", seq } };
}

class DetectionTest : public SongRequestTest {
protected:
    void SetUp() override
    {
        save_settings(Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", "gsk_1" } });
    }
    std::size_t pending_size() { return (*parts->pending.lock())->size(); }
};

TEST_F(DetectionTest, APrefixedCommentBecomesAWaitingRequestAtOnce)
{
    auto detected = detect_song_request(app, chat("  req Gedung Tua ya  "));
    ASSERT_TRUE(detected.has_value());
    EXPECT_TRUE(*detected);
    auto items = list().items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "Gedung Tua");
    EXPECT_EQ(items[0].artist, "");
    EXPECT_EQ(items[0].source, "prefix");
    EXPECT_EQ(items[0].status, "waiting");
    EXPECT_EQ(items[0].originalComment, "req Gedung Tua ya");
    EXPECT_EQ(items[0].requesters.at(0).username, "Viewer1");
    EXPECT_EQ(items[0].requesters.at(0).displayName, "Viewer One");
    EXPECT_EQ(items[0].requesters.at(0).profileImageUrl, "https://img/v.png");
    EXPECT_EQ(pending_size(), 0u);
}

TEST_F(DetectionTest, EventsThatAreNotViewerCommentsAreLeftAlone)
{
    auto gift = chat("req Gedung Tua");
    gift["eventType"] = "gift";
    auto test_event = chat("req Gedung Tua");
    test_event["testTarget"] = nullptr;
    for (auto const& payload : { gift, test_event, Json("req Gedung Tua") }) {
        auto detected = detect_song_request(app, payload);
        ASSERT_TRUE(detected.has_value());
        EXPECT_FALSE(*detected);
    }
    EXPECT_TRUE(list().items.empty());
    EXPECT_EQ(pending_size(), 0u);
}

TEST_F(DetectionTest, NothingHappensWhileSwitchedOff)
{
    save_settings(Json { { "enabled", false }, { "smartAiEnabled", true }, { "groqApiKey", "gsk_1" } });
    EXPECT_FALSE(*detect_song_request(app, chat("req Gedung Tua")));
    EXPECT_FALSE(*detect_song_request(app, chat("Gedung Tua")));
    EXPECT_TRUE(list().items.empty());
    EXPECT_EQ(pending_size(), 0u);
}

TEST_F(DetectionTest, PlausibleCommentsAreQueuedOnceOnlyWithTheClassifierReady)
{
    EXPECT_TRUE(*detect_song_request(app, chat("Gedung Tua", 1)));
    EXPECT_TRUE(*detect_song_request(app, chat("Gedung Tua", 1)));
    EXPECT_EQ(pending_size(), 1u);
    EXPECT_FALSE(*detect_song_request(app, chat("halo", 2)));
    // A prefix with no title goes on to the AI path.
    EXPECT_TRUE(*detect_song_request(app, chat("req ya", 3)));
    EXPECT_EQ(pending_size(), 2u);
    EXPECT_EQ((*parts->pending.lock())->back(), chat("req ya", 3));

    for (auto const& settings : { Json { { "enabled", true }, { "smartAiEnabled", false }, { "groqApiKey", "gsk_1" } },
             Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", "  " } } }) {
        save_settings(settings);
        EXPECT_FALSE(*detect_song_request(app, chat("Lagu Lain", 9)));
    }
    EXPECT_EQ(pending_size(), 2u);
}

TEST_F(DetectionTest, TheQueueKeepsTheNewest200)
{
    for (std::int64_t seq = 1; seq <= 201; ++seq)
        ASSERT_TRUE(*detect_song_request(app, chat("Lagu " + std::to_string(seq), seq)));
    auto pending = parts->pending.lock();
    ASSERT_EQ((*pending)->size(), 200u);
    EXPECT_EQ((*pending)->front()["seq"], 2);
    EXPECT_EQ((*pending)->back()["seq"], 201);
}

TEST_F(DetectionTest, ABrokenQueueLockStillAnswersTrueWithoutQueueing)
{
    try {
        (void)parts->pending.with([](PendingAiComments&) { throw std::runtime_error("holder failed"); });
    } catch (std::runtime_error const&) {
    }
    auto detected = detect_song_request(app, chat("Gedung Tua"));
    ASSERT_TRUE(detected.has_value());
    EXPECT_TRUE(*detected);
}

TEST_F(DetectionTest, AFullListIsAnError)
{
    set_max_list(1);
    ASSERT_TRUE(*detect_song_request(app, chat("req Satu")));
    auto detected = detect_song_request(app, chat("req Dua"));
    ASSERT_FALSE(detected.has_value());
    EXPECT_EQ(detected.error().text(),
        "Playlist Request sudah mencapai batas maksimal 1 lagu. Selesaikan, skip, atau hapus item lama dulu.");
}

TEST_F(DetectionTest, EveryWriteOfTheListIsSeenByTheNextDetection)
{
    ASSERT_TRUE(*detect_song_request(app, chat("req Gedung Tua")));
    auto first = list().items.at(0).id;
    clock().advance(std::chrono::seconds(1));
    ASSERT_TRUE(apply_song_request_action(app, { { "action", "complete" }, { "id", first } }).has_value());

    // The completed request is closed: the same song asked again is a new request, not a
    // second requester on the old one.
    ASSERT_TRUE(*detect_song_request(app, chat("req Gedung Tua", 2)));
    auto items = list().items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].status, "completed");
    EXPECT_EQ(items[1].status, "waiting");

    // A list written past the song-request operations (an import, another tool) counts too.
    auto imported = song_request_store_to_json(list());
    imported["items"][1]["status"] = "skipped";
    imported["items"][1]["title"] = "Diimpor";
    put("state", imported);
    ASSERT_TRUE(*detect_song_request(app, chat("req Gedung Tua", 3)));
    items = list().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].title, "Diimpor");
    EXPECT_EQ(items[1].requesters.size(), 1u);
    EXPECT_EQ(items[2].status, "waiting");

    // And a reset empties the list that the next request joins.
    ASSERT_TRUE(reset_song_requests(app).has_value());
    ASSERT_TRUE(*detect_song_request(app, chat("req Gedung Tua", 4)));
    EXPECT_EQ(list().items.size(), 1u);
}

TEST_F(DetectionTest, DisplayNameFallsBackToTheUserName)
{
    auto payload = chat("req Gedung Tua");
    payload["displayName"] = 5;
    payload.erase("avatar");
    ASSERT_TRUE(*detect_song_request(app, payload));
    auto requester = list().items.at(0).requesters.at(0);
    EXPECT_EQ(requester.displayName, "Viewer1");
    EXPECT_EQ(requester.profileImageUrl, "");
}

}
}
