/*
 * Checks the trigger that adds a sample request and takes it away again after a pause. Each
 * fixture test stores settings, runs the trigger on a handle with the gated clock, and looks at
 * the answer, the list and the pending comments. The removal runs on another thread, which a test
 * first waits to see pausing and then releases, so the moment before and the moment after can both
 * be checked.
 */
#include "song_fixture.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/test_trigger.hpp"

#include <fmt/format.h>
#include <thread>

namespace vanto::song_requests::testing {
namespace {

class TestTriggerTest : public SongRequestTest {
protected:
    // Shares the store, list and pending comments with app and differs only in its clock, so what
    // one handle adds the other sees.
    SongRequestHandle gated = make_handle(parts, {}, UseClock::Gated);
    // The gated clock stands still, so this one value predicts the ids and names the trigger
    // makes.
    std::int64_t const t = parts->gated_clock.unix_ms();
    std::size_t pending_size() { return (*parts->pending.lock())->size(); }
};

TEST_F(TestTriggerTest, AddsTheSampleAndRemovesItEightSecondsLater)
{
    save_settings(Json { { "enabled", true } });
    auto answer = run_song_request_test_trigger(gated);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    // Time and sequence number make up the id: song-request-1700000000000-1 for the first item.
    auto id = fmt::format("song-request-{}-1", t);
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["testItemId"], id);
    EXPECT_EQ((*answer)["expiresInMs"], 8000);
    auto const& item = (*answer)["state"]["items"].at(0);
    EXPECT_EQ(item["originalComment"], fmt::format("req VANTO Test {}", t));
    EXPECT_EQ(item["title"], fmt::format("VANTO Test {}", t));
    EXPECT_EQ(item["requesters"][0]["username"], fmt::format("vanto_test_{}", t));
    EXPECT_EQ(item["requesters"][0]["displayName"], "VANTO Test");

    // The pause begins on another thread, so without this wait the list of pauses could still be
    // empty.
    ASSERT_TRUE(parts->gated_clock.wait_for_pauses(1));
    EXPECT_EQ(parts->gated_clock.pauses().at(0), std::chrono::milliseconds(8000));
    // The pause is still held, so the sample must still be there.
    EXPECT_EQ(list().items.size(), 1u);
    parts->gated_clock.release_one();
    // Nothing signals the end of the removal, so the list is polled, for about two seconds at most
    // (200 times 10 ms).
    for (int i = 0; i < 200 && !list().items.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(list().items.empty());
}

TEST_F(TestTriggerTest, RefusesWithTheFixedTexts)
{
    struct Case {
        char const* name;
        Json settings;
        char const* error;
        // A running total, since the cases share one fixture: a comment queued by an earlier case
        // would still be counted in a later one.
        std::size_t queued;
    };
    std::vector<Case> const cases {
        { "switched off", Json { { "enabled", false } }, "Aktifkan Playlist Request sebelum memakai Test Trigger.", 0 },
        { "no req prefix", Json { { "enabled", true }, { "prefixes", Json::array({ "minta" }) } },
            "Parser tidak mengenali contoh komentar request.", 0 },
        { "no req prefix, classifier on",
            Json { { "enabled", true }, { "prefixes", Json::array({ "minta" }) }, { "smartAiEnabled", true },
                { "groqApiKey", "gsk" } },
            "Item Test Trigger tidak ditemukan.", 1 },
    };
    for (auto const& c : cases) {
        save_settings(c.settings);
        auto answer = run_song_request_test_trigger(gated);
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error().text(), c.error) << c.name;
        EXPECT_EQ(pending_size(), c.queued) << c.name;
        EXPECT_TRUE(list().items.empty()) << c.name;
    }
    // No refusal may leave a removal waiting.
    EXPECT_TRUE(parts->gated_clock.pauses().empty());
}

TEST_F(TestTriggerTest, AFullListRefusesTheSample)
{
    save_settings(Json { { "enabled", true } });
    // With a limit of 1, the song added below fills the list.
    set_max_list(1);
    ASSERT_TRUE(add_song_request(
        app, SongRequestInput { .title = "Satu", .username = "u", .source = "manual", .status = "waiting" })
                    .has_value());
    auto answer = run_song_request_test_trigger(gated);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(),
        "Playlist Request sudah mencapai batas maksimal 1 lagu. Selesaikan, skip, atau hapus item lama dulu.");
}

TEST_F(TestTriggerTest, ARemovalAfterTheStreamerRemovedTheItemChangesNothing)
{
    save_settings(Json { { "enabled", true } });
    auto answer = run_song_request_test_trigger(gated);
    ASSERT_TRUE(answer.has_value());
    // The sample disappears while its removal is still pending.
    ASSERT_TRUE(reset_song_requests(app).has_value());
    // A later moment, so that the new item's id differs from the removed sample's.
    clock().advance(std::chrono::seconds(1));
    // The reset restarted the sequence, so this id ends in "-1" just like the sample's, and only
    // the time part tells them apart.
    ASSERT_TRUE(add_song_request(
        app, SongRequestInput { .title = "Lain", .username = "u", .source = "manual", .status = "waiting" })
                    .has_value());
    ASSERT_TRUE(parts->gated_clock.wait_for_pauses(1));
    parts->gated_clock.release_one();
    // A removal that finds nothing leaves no trace to wait for, so it is given 200 ms to do any
    // harm.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(list().items.size(), 1u);
    EXPECT_EQ(list().items[0].title, "Lain");
}

TEST(FindItemByComment, FindsTheFirstExactMatch)
{
    std::vector<SongRequestItem> items(3);
    items[0].originalComment = "req a";
    items[1].originalComment = "req b";
    items[1].id = "first";
    items[2].originalComment = "req b";
    // Two items match; the id shows that the earlier one was returned.
    EXPECT_EQ(find_item_by_comment(items, "req b")->id, "first");
    // The comparison is case-sensitive, and no match gives a null pointer.
    EXPECT_EQ(find_item_by_comment(items, "REQ B"), nullptr);
}

}
}
