/*
 * Checks how a song request enters the list: its title is folded into a key, an open item with the
 * same key absorbs it, and otherwise it becomes a new item if the limit allows. The tests add
 * through the public call and read the stored list back, with time moved by hand where timestamps
 * matter. The key, limit and status rules are covered first on their own terms and then in
 * combination, ending with adds from several threads at once.
 */
#include "song_fixture.hpp"
#include "song_requests/add_song_request.hpp"

namespace vanto::song_requests::testing {
namespace {

// The viewer defaults to alice, so a test that wants a second requester on the same song has to
// pass another name.
SongRequestInput request(
    std::string_view title, std::string_view username = "alice", std::string_view status = "waiting")
{
    return SongRequestInput { .title = title,
        .artist = "",
        .username = username,
        .displayName = username,
        .source = "manual",
        .status = status };
}

TEST(NormalizeSongTitle, FoldsCaseAndPunctuationButNotAccents)
{
    struct Case {
        char const* input;
        char const* key;
    };
    // A run of spaces and punctuation becomes one space and the ends are trimmed, so an apostrophe
    // splits "Don't" into two words. Capital ẞ folds to ß and not to "ss", which keeps "strasse"
    // and "straße" apart. Letters and digits of other scripts stay, and the no-break and
    // ideographic spaces separate words like a plain one.
    Case const cases[] = {
        { "  Jangan -- Pergi Lagi!!  ", "jangan pergi lagi" },
        { "Don't", "don t" },
        { "Café", "café" },
        { "?!... ---", "" },
        { "STRASSE Straße", "strasse straße" },
        { "ẞ", "ß" },
        { "Lagu ١٢٣ 日本", "lagu ١٢٣ 日本" },
        { "a\u00A0\u3000b", "a b" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_song_title(c.input), c.key) << c.input;
}

TEST_F(SongRequestTest, AppRuleLimitReadsOnlyNonNegativeWholeNumbers)
{
    // With no rule stored, the caller's fallback of 5 is the answer.
    EXPECT_EQ(app_rule_limit(app.store, MAX_LIST_RULE, 5), 5u);
    struct Case {
        Json value;
        std::uint64_t limit;
    };
    // The JSON type decides, not the numeric value: 7.0 is a float and falls back to 5 although it
    // is whole, as do negative numbers, text and null. Zero is a valid rule here, and the largest
    // unsigned value passes through without wrapping.
    Case const cases[] = {
        { 0, 0 },
        { 12, 12 },
        { -3, 5 },
        { 2.5, 5 },
        { 7.0, 5 },
        { "7", 5 },
        { nullptr, 5 },
        { std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() },
    };
    for (auto const& c : cases) {
        set_max_list(c.value);
        EXPECT_EQ(app_rule_limit(app.store, MAX_LIST_RULE, 5), c.limit) << c.value.dump();
    }
    // The list limit is raised to at least one, so a stored zero still leaves room for a single
    // song.
    set_max_list(0);
    EXPECT_EQ(song_request_list_limit(app), 1u);
}

TEST_F(SongRequestTest, BlankTitleIsRefusedAndWritesNothing)
{
    auto added = add_song_request(app, request("   "));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().text(), "Judul lagu wajib diisi.");
    // The refusal comes before anything is saved, so not even an empty state appears in the store.
    EXPECT_FALSE(get("state").has_value());
}

TEST_F(SongRequestTest, NewItemHasItsIdCapsAndRequester)
{
    // The stored title is cut to 120 characters, but the key keeps all 200, so long titles that
    // differ only near the end remain different songs. The comment is trimmed before it is cut, so
    // its 240 characters are all "c" and the leading spaces take up no room.
    std::string long_title(200, 'x');
    auto added = add_song_request(app,
        SongRequestInput { .title = "  " + long_title + "  ",
            .artist = " Band ",
            .username = " Alice ",
            .displayName = " Alice A ",
            .profileImageUrl = " https://img/a.png ",
            .source = "manual",
            .status = "waiting",
            .confidence = 0.5,
            .originalComment = "  " + std::string(300, 'c') });
    ASSERT_TRUE(added.has_value());
    auto now = clock().unix_ms();
    // The whole object is compared, so an extra or missing field fails too. The id joins the
    // creation time in milliseconds with the sequence number, here 1.
    EXPECT_EQ(*added,
        (Json {
            { "id", "song-request-" + std::to_string(now) + "-1" },
            { "title", std::string(120, 'x') },
            { "artist", "Band" },
            { "normalizedTitle", long_title + " band" },
            { "requesters",
                Json::array({ Json { { "username", "Alice" }, { "displayName", "Alice A" },
                    { "profileImageUrl", "https://img/a.png" }, { "requestedAt", now } } }) },
            { "requestCount", 1 },
            { "source", "manual" },
            { "status", "waiting" },
            { "confidence", 0.5 },
            { "originalComment", std::string(240, 'c') },
            { "createdAt", now },
            { "updatedAt", now },
        }));
    EXPECT_EQ(list().items.size(), 1u);
}

TEST_F(SongRequestTest, TheSameViewerInAnyCaseIsOneRequesterAndOnlyANewImageReplacesTheOld)
{
    ASSERT_TRUE(add_song_request(app,
        SongRequestInput { .title = "Gedung Tua",
            .username = "Alice",
            .displayName = "Alice",
            .profileImageUrl = "old.png",
            .source = "prefix",
            .status = "waiting" })
                    .has_value());
    // Moves time on so that the second request's restamp can be told from the first one's.
    clock().advance(std::chrono::seconds(3));
    ASSERT_TRUE(add_song_request(app,
        SongRequestInput { .title = "gedung  TUA",
            .username = "alice",
            .displayName = "Other",
            .profileImageUrl = "  ",
            .source = "prefix",
            .status = "waiting" })
                    .has_value());
    // "alice" matches "Alice", so the count stays at 1 and the first display name stands. The
    // blank image does not wipe the stored one, but updatedAt still moves to now.
    auto item = list().items.at(0);
    ASSERT_EQ(item.requesters.size(), 1u);
    EXPECT_EQ(item.requesters[0].profileImageUrl, "old.png");
    EXPECT_EQ(item.requesters[0].displayName, "Alice");
    EXPECT_EQ(item.requestCount, 1);
    EXPECT_EQ(item.updatedAt, clock().unix_ms());

    ASSERT_TRUE(add_song_request(app,
        SongRequestInput { .title = "Gedung Tua",
            .username = "ALICE",
            .profileImageUrl = "new.png",
            .source = "prefix",
            .status = "waiting" })
                    .has_value());
    EXPECT_EQ(list().items.at(0).requesters.at(0).profileImageUrl, "new.png");
}

TEST_F(SongRequestTest, MergingFollowsTheStatusRules)
{
    struct Case {
        char const* name;
        char const* existing;
        char const* incoming;
        std::size_t items_after;
        char const* status_after;
    };
    // Waiting, active and candidate items are open and absorb the second request; completed and
    // skipped ones are not matched, so a new item is made. A waiting request lifts a candidate to
    // waiting, but a candidate request does not lower a waiting item.
    Case const cases[] = {
        { "active stays active", "active", "waiting", 1, "active" },
        { "prefix request confirms a candidate", "candidate", "waiting", 1, "waiting" },
        { "ai request keeps waiting", "waiting", "candidate", 1, "waiting" },
        { "completed item gets a new one", "completed", "waiting", 2, "completed" },
        { "skipped item gets a new one", "skipped", "waiting", 2, "skipped" },
    };
    for (auto const& c : cases) {
        // All cases use the same title, so an open item left from the previous case would absorb
        // this one's first add.
        ASSERT_TRUE(reset_song_requests(app).has_value());
        ASSERT_TRUE(add_song_request(app, request("Gedung Tua", "first", c.existing)).has_value());
        auto added = add_song_request(app, request("Gedung Tua", "second", c.incoming));
        ASSERT_TRUE(added.has_value()) << c.name;
        auto items = list().items;
        ASSERT_EQ(items.size(), c.items_after) << c.name;
        // New items go to the end, so index 0 is the existing one even when a second was added.
        EXPECT_EQ(items[0].status, c.status_after) << c.name;
        if (c.items_after == 1) {
            EXPECT_EQ(items[0].requesters.size(), 2u) << c.name;
            EXPECT_EQ(items[0].requesters[1].username, "second") << c.name;
            EXPECT_EQ(items[0].requestCount, 2) << c.name;
        }
    }
}

TEST_F(SongRequestTest, TitleAloneAndTitleWithArtistAreDifferentSongs)
{
    // The artist is part of the key, so a request that names one does not merge with a request for
    // the bare title.
    ASSERT_TRUE(add_song_request(app, request("Gedung Tua")).has_value());
    ASSERT_TRUE(add_song_request(app,
        SongRequestInput {
            .title = "Gedung Tua", .artist = "Band Satu", .username = "bob", .source = "manual", .status = "waiting" })
                    .has_value());
    auto items = list().items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].normalizedTitle, "gedung tua");
    EXPECT_EQ(items[1].normalizedTitle, "gedung tua band satu");
}

TEST_F(SongRequestTest, TheLimitCountsOpenItemsAndNeverRefusesAMerge)
{
    // No rule is set here, so five open items reach the default limit.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(add_song_request(app, request("Lagu " + std::to_string(i))).has_value());
    auto refused = add_song_request(app, request("Lagu Baru"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
        "Playlist Request sudah mencapai batas maksimal 5 lagu. Selesaikan, skip, atau hapus item lama dulu.");
    // The refused request used up no sequence number.
    EXPECT_EQ(list().seq, 5);
    // A merge adds no item, so it passes even though the list is full.
    EXPECT_TRUE(add_song_request(app, request("Lagu 3", "bob")).has_value());
    // Closed statuses skip the check; "Waiting" is not "waiting" and so is closed.
    EXPECT_TRUE(add_song_request(app, request("Lama", "bob", "completed")).has_value());
    EXPECT_TRUE(add_song_request(app, request("Lain", "bob", "Waiting")).has_value());
    // The zero rule counts as one, and the message quotes that effective limit rather than the
    // stored value.
    set_max_list(0);
    EXPECT_EQ(add_song_request(app, request("Lagi")).error().text(),
        "Playlist Request sudah mencapai batas maksimal 1 lagu. Selesaikan, skip, atau hapus item lama dulu.");
}

TEST_F(SongRequestTest, TitlesOfOnlyPunctuationShareTheEmptyKey)
{
    // Both titles fold to an empty key and therefore match each other. The count reaches 2 because
    // the viewers differ.
    ASSERT_TRUE(add_song_request(app, request("!!!")).has_value());
    ASSERT_TRUE(add_song_request(app, request("???", "bob")).has_value());
    auto items = list().items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].requestCount, 2);
}

TEST_F(SongRequestTest, ConcurrentAddsAreNotLost)
{
    // Leaves ample room for all 40 adds, so a missing item can only mean a lost write and not a
    // refusal.
    set_max_list(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Thread and loop numbers make every title unique, so no two adds merge. Results are
            // dropped because the totals after the join reveal a failed add.
            for (int i = 0; i < 10; ++i)
                (void)add_song_request(app, request("Lagu " + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto store = list();
    EXPECT_EQ(store.items.size(), 40u);
    // A sequence of 40 shows that no two threads were given the same number.
    EXPECT_EQ(store.seq, 40);
}

}
}
