/*
 * Checks how the song list is read from JSON, written back, replaced when unreadable and reset.
 * The reader tests change one detail of a valid document at a time. The fixture tests go through
 * the public calls and then look at the stored document or its sealed bytes directly. The manual
 * clock moves only when a test advances it, so timestamps and the names of kept copies can be
 * compared exactly.
 */
#include "song_fixture.hpp"
#include "song_requests/add_song_request.hpp"

#include <functional>
#include <limits>
#include <span>

namespace vanto::song_requests::testing {
namespace {

Json requester_json()
{
    return Json { { "username", "alice" }, { "displayName", "Alice" }, { "profileImageUrl", "" },
        { "requestedAt", 5 } };
}

// A complete item that the reader accepts, so that a case which changes one field fails for that
// field alone.
Json item_json()
{
    return Json {
        { "id", "song-request-1-1" },
        { "title", "Gedung Tua" },
        { "artist", "" },
        { "normalizedTitle", "gedung tua" },
        { "requesters", Json::array({ requester_json() }) },
        { "requestCount", 1 },
        { "source", "prefix" },
        { "status", "waiting" },
        { "confidence", nullptr },
        { "originalComment", "req Gedung Tua" },
        { "createdAt", 1 },
        { "updatedAt", 2 },
    };
}

Json store_json(Json item = item_json())
{
    // The three updatedAt and createdAt values in the sample (1, 2 and 3) differ, so a mix-up
    // between them would show.
    return Json { { "seq", 1 }, { "items", Json::array({ std::move(item) }) }, { "updatedAt", 3 } };
}

// One unreadable field in one item makes the whole store unreadable; there is no partial result.
TEST(SongRequestRecordReader, RefusesAnyFaultAndAcceptsTheDocumentedForms)
{
    struct Case {
        char const* name;
        Json document;
        bool readable;
    };
    // Each call changes a fresh copy of the item, so the cases don't affect one another.
    auto with = [](auto change) {
        auto item = item_json();
        change(item);
        return store_json(std::move(item));
    };
    // Number types count, not just values: 2.0 equals 2 but is refused as a requestCount, and the
    // largest unsigned 64-bit value, 18446744073709551615, is refused because a signed one ends at
    // 9223372036854775807. Fields also differ in what may be left out: confidence may be missing,
    // normalizedTitle may not.
    std::vector<Case> cases {
        { "complete item", store_json(), true },
        { "no normalizedTitle", with([](Json& i) { i.erase("normalizedTitle"); }), false },
        { "requestCount 2.0", with([](Json& i) { i["requestCount"] = 2.0; }), false },
        { "title null", with([](Json& i) { i["title"] = nullptr; }), false },
        { "createdAt as text", with([](Json& i) { i["createdAt"] = "1"; }), false },
        { "createdAt above i64", with([](Json& i) { i["createdAt"] = std::numeric_limits<std::uint64_t>::max(); }),
            false },
        { "negative createdAt", with([](Json& i) { i["createdAt"] = -5; }), true },
        { "confidence missing", with([](Json& i) { i.erase("confidence"); }), true },
        { "confidence text", with([](Json& i) { i["confidence"] = "0.9"; }), false },
        { "requester without image", with([](Json& i) { i["requesters"][0].erase("profileImageUrl"); }), true },
        { "requester image null", with([](Json& i) { i["requesters"][0]["profileImageUrl"] = nullptr; }), false },
        { "requester without requestedAt", with([](Json& i) { i["requesters"][0].erase("requestedAt"); }), false },
        { "requester as text", with([](Json& i) { i["requesters"][0] = "alice"; }), false },
        { "requester as array", with([](Json& i) {
             // The array form goes by position: username, displayName, profileImageUrl,
             // requestedAt.
             i["requesters"][0] = Json::array({ "alice", "Alice", "", 5 });
         }),
            true },
        { "requester array too long", with([](Json& i) {
             // Surplus elements are refused here, while surplus keys in an object are ignored.
             i["requesters"][0] = Json::array({ "alice", "Alice", "", 5, 6 });
         }),
            false },
        { "requester array without image", with([](Json& i) {
             // With no names to go by, the image can't be left out of the array form as it can
             // from an object; the 5 would land in its place.
             i["requesters"][0] = Json::array({ "alice", "Alice", 5 });
         }),
            false },
        { "extra key", with([](Json& i) { i["colour"] = "red"; }), true },
        { "store as array", Json::array({ 3, Json::array(), 1234 }), true },
        { "store array of two", Json::array({ 3, Json::array() }), false },
        { "store as number", 42, false },
        { "store without seq", Json { { "items", Json::array() }, { "updatedAt", 1 } }, false },
        { "items not an array", Json { { "seq", 1 }, { "items", Json::object() }, { "updatedAt", 1 } }, false },
    };
    // The case name is printed on failure, and EXPECT lets the remaining cases run.
    for (auto const& c : cases)
        EXPECT_EQ(song_request_store_from_json(c.document).has_value(), c.readable) << c.name;
}

TEST(SongRequestRecordReader, ReadsDefaultsAndWholeConfidence)
{
    auto item = item_json();
    item["requesters"][0].erase("profileImageUrl");
    // A whole number is accepted for confidence although the field is a floating-point one.
    item["confidence"] = 1;
    // The store's array form is seq, items, updatedAt, so 3 is the sequence and 1234 the time.
    auto store = song_request_store_from_json(Json::array({ 3, Json::array({ item }), 1234 }));
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->seq, 3);
    EXPECT_EQ(store->updatedAt, 1234);
    EXPECT_EQ(store->items.at(0).requesters.at(0).profileImageUrl, "");
    ASSERT_TRUE(store->items.at(0).confidence.has_value());
    EXPECT_EQ(*store->items.at(0).confidence, 1.0);
    // The integer 1 that was read goes out as a floating-point number, so the written type doesn't
    // depend on how the value came in.
    EXPECT_TRUE(song_request_item_to_json(store->items.at(0))["confidence"].is_number_float());
}

TEST_F(SongRequestTest, EmptyListBeforeTheFirstSaveIsStampedNow)
{
    auto json = song_requests_json(app);
    ASSERT_TRUE(json.has_value());
    // With nothing stored there is no saved time to report, so the answer carries the clock's.
    EXPECT_EQ(*json, (Json { { "items", Json::array() }, { "seq", 0 }, { "updatedAt", clock().unix_ms() } }));
}

TEST_F(SongRequestTest, MissingConfidenceIsWrittenBackAsNullAndExtraKeysAreDropped)
{
    auto item = item_json();
    item.erase("confidence");
    item["colour"] = "red";
    auto document = store_json(item);
    document["extra"] = true;
    put("state", document);
    auto store = list();
    ASSERT_EQ(store.items.size(), 1u);
    EXPECT_FALSE(store.items[0].confidence.has_value());
    // The first star opens the lock result and the second the guard. The guard is a temporary that
    // lives to the end of the full expression, so the list stays locked for the whole save.
    ASSERT_TRUE(save_song_requests(app, **app.song_list.lock(), store).has_value());
    auto stored = get("state");
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->contains("extra"));
    EXPECT_TRUE((*stored)["items"][0]["confidence"].is_null());
    EXPECT_FALSE((*stored)["items"][0].contains("colour"));
    // The document went in with updatedAt 3; the save replaces it with the current time.
    EXPECT_EQ((*stored)["updatedAt"], clock().unix_ms());
}

TEST_F(SongRequestTest, UnreadableListReadsEmptyAndIsKeptAsACopyBeforeTheNextSave)
{
    auto broken = store_json();
    // One wrongly typed number is enough to make the list unreadable, although it is still valid
    // JSON and still opens.
    broken["items"][0]["requestCount"] = 2.0;
    put("state", broken);
    // The stored seq is 1, so 0 shows that nothing of the broken document is used.
    EXPECT_EQ(song_requests_json(app)->at("seq"), 0);
    // Reading alone neither copies nor logs; that happens when a save is about to replace the
    // document.
    EXPECT_TRUE(parts->store.log_lines().empty());

    auto added = add_song_request(app,
        SongRequestInput {
            .title = "Lagu Baru", .username = "bob", .displayName = "Bob", .source = "manual", .status = "waiting" });
    ASSERT_TRUE(added.has_value()) << added.error().text();
    // The sequence starts again from 0, so the first new id ends in "-1"; going on from the stored
    // seq of 1 would have given "-2".
    EXPECT_TRUE((*added)["id"].get<std::string>().ends_with("-1"));

    // The copy's key ends in the time of the save, which is still the clock's current time here.
    auto copy = get("state.unreadable-" + std::to_string(clock().unix_ms()));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, broken);
    auto lines = parts->store.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("state.unreadable-"), std::string::npos);

    // Once replaced, later saves make no further copies.
    clock().advance(std::chrono::seconds(1));
    ASSERT_TRUE(add_song_request(
        app, SongRequestInput { .title = "Lagu Dua", .username = "bob", .source = "manual", .status = "waiting" })
                    .has_value());
    EXPECT_EQ(parts->store.log_lines().size(), 1u);
    // The clock was moved on so that a second copy would have a key of its own; at the old time
    // this lookup would find the first copy.
    EXPECT_FALSE(get("state.unreadable-" + std::to_string(clock().unix_ms())).has_value());
}

// After the local key was replaced the list no longer opens at all: it reads as the empty list,
// and the next change keeps its sealed bytes as they are before replacing it.
TEST_F(SongRequestTest, AListSealedUnderAReplacedKeyReadsEmptyAndIsKeptAsItsBytes)
{
    // The same database is written through a different cipher, so the fixture's own store finds a
    // record it can't open.
    store::PayloadCipher replaced_key(store::testing::key_of(99));
    store::StoreRef old_store {
        .db = *parts->store.db, .cipher = replaced_key, .clock = parts->store.clock, .log = parts->store.log
    };
    // The document itself is valid, which leaves the key as the only reason it can't be read.
    ASSERT_TRUE(store::kv_put(old_store, SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY, store_json()).has_value());
    // Fetches the bytes without opening them; the outer result tells of a failed read, the inner
    // optional of a missing key.
    auto sealed = store::kv_get_sealed(parts->store.ref(), SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY).value();
    ASSERT_TRUE(sealed.has_value());
    auto listed = song_requests_json(app);
    // A list that doesn't open is answered as an empty list, not as an error.
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_EQ(listed->at("items"), Json::array());

    ASSERT_TRUE(add_song_request(
        app, SongRequestInput { .title = "Lagu Baru", .username = "bob", .source = "manual", .status = "waiting" })
                    .has_value());
    // The copy is still sealed under the other key, so it too has to be fetched as bytes.
    auto copy = store::kv_get_sealed(
        parts->store.ref(), SONG_REQUESTS_NAMESPACE, "state.unreadable-" + std::to_string(clock().unix_ms()));
    ASSERT_TRUE(copy.has_value());
    // Equality includes the nonce at the front, so the bytes were carried over and not sealed
    // anew.
    EXPECT_EQ(*copy, sealed);
    EXPECT_EQ(song_requests_json(app)->at("items").size(), 1u);
    auto lines = parts->store.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(encryption failed)"), std::string::npos) << lines[0];
}

// The stored text, as the store opens it.
std::string stored_text(SongParts& parts)
{
    // Problems come back as marker texts, so that the caller's comparison fails and prints what
    // went wrong.
    auto sealed = store::kv_get_sealed(parts.store.ref(), SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY);
    // The size check must come before the split below, since taking the first NONCE_SIZE bytes of
    // a shorter span is undefined.
    if (!sealed || !*sealed || (*sealed)->size() < store::PayloadCipher::NONCE_SIZE)
        return "(nothing stored)";
    auto const& bytes = **sealed;
    // A sealed value is its nonce followed by the sealed text.
    auto opened = parts.store.cipher.open(std::span(bytes).first<store::PayloadCipher::NONCE_SIZE>(), {},
        std::span(bytes).subspan(store::PayloadCipher::NONCE_SIZE));
    return opened ? std::string(opened->begin(), opened->end()) : "(does not open)";
}

// Saves one list again and again through the same locked SongList. After each save the stored text
// must equal, byte for byte, a fresh conversion of the whole list, whatever the SongList carries
// over between saves.
TEST_F(SongRequestTest, AListKeptUnderTheLockIsWrittenExactlyAsTheWholeListWouldBe)
{
    auto item = [](std::string id, std::string title) {
        SongRequestItem made;
        made.id = std::move(id);
        made.title = std::move(title);
        made.normalizedTitle = normalize_song_title(made.title);
        // Quotes, backslashes and a negative time have to come out just as the ordinary conversion
        // writes them.
        made.requesters = { { "v\\iewer", "Vie\"wer", "https://img/a.png?x=1&y=<2>", -5 } };
        made.requestCount = 1;
        made.source = "prefix";
        made.status = "waiting";
        made.originalComment = "req " + made.title;
        made.createdAt = -1;
        return made;
    };
    SongRequestStore store;
    store.seq = 9;
    // The first and last items share an id but not a title, so matching items by id alone would
    // mix them up. The titles bring in multi-byte text, control characters and a byte that is not
    // valid UTF-8. The spaces after the hex escapes keep the next letters from being read as hex
    // digits.
    store.items = { item("a", "Café ẞ 日本 🎵"), item("b", "tab\tcontrol\x01 and \xff broken"), item("c", "Sial"),
        item("a", "same id") };
    store.items[0].confidence = 0.875;
    store.items[1].confidence = 1.0;
    // JSON has no NaN, and NaN doesn't equal itself, so the comparison after loading holds only if
    // the conversion replaces it.
    store.items[2].confidence = std::numeric_limits<double>::quiet_NaN();
    store.items[3].artist = "Band";

    // Held to the end of the test; the loads and saves below are therefore handed the locked list.
    auto locked = app.song_list.lock();
    ASSERT_TRUE(locked.has_value());
    auto expect_whole_list_text = [&](char const* step) {
        // The save stamps the time into the caller's store as well; otherwise this text would
        // differ in updatedAt. The exact text is compared first, then what a load makes of it.
        EXPECT_EQ(stored_text(*parts), to_compact_json(song_request_store_to_json(store))) << step;
        auto loaded = load_song_requests(app, **locked);
        ASSERT_TRUE(loaded.has_value()) << step;
        EXPECT_EQ(song_request_store_to_json(*loaded), song_request_store_to_json(store)) << step;
    };
    ASSERT_TRUE(save_song_requests(app, **locked, store).has_value());
    expect_whole_list_text("first save");

    // Changed, moved, removed, added and repeated items, and an unchanged save.
    for (auto const& change : std::vector<std::function<void()>> {
             [&] {
                 // Neither requestCount nor the item's updatedAt moves, so the requesters alone
                 // show that this item changed.
                 store.items[2].requesters.push_back({ "dua", "Dua", "", 7 });
             },
             [&] { std::swap(store.items[0], store.items[3]); },
             [&] { store.items.erase(store.items.begin() + 1); },
             [&] { store.items.push_back(item("d", "Baru")); },
             [&] { store.items.push_back(store.items.front()); },
             [] {},
         }) {
        // Time moves before each save, so even the step that changes nothing has a new updatedAt
        // to write. The steps build on each other: calling the two items with the same id a1 and
        // a2, the order goes from a1 b c a2 to a2 b c a1, a2 c a1, a2 c a1 d, and a2 c a1 d a2.
        clock().advance(std::chrono::milliseconds(1));
        change();
        ASSERT_TRUE(save_song_requests(app, **locked, store).has_value());
        expect_whole_list_text("after a change");
    }
}

TEST_F(SongRequestTest, ResetEmptiesTheListAndRestartsTheSequence)
{
    // Two additions take the sequence to 2, so without a restart the id after the reset would end
    // in "-3".
    for (auto const* title : { "Satu", "Dua" })
        ASSERT_TRUE(add_song_request(
            app, SongRequestInput { .title = title, .username = "u", .source = "manual", .status = "waiting" })
                        .has_value());
    auto reset = reset_song_requests(app);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(*reset, (Json { { "items", Json::array() }, { "seq", 0 }, { "updatedAt", clock().unix_ms() } }));
    // The answer to a reset is the very document that was stored.
    EXPECT_EQ(*get("state"), *reset);
    auto added = add_song_request(
        app, SongRequestInput { .title = "Tiga", .username = "u", .source = "manual", .status = "waiting" });
    EXPECT_TRUE((*added)["id"].get<std::string>().ends_with("-1"));
}

TEST_F(SongRequestTest, ABrokenDatabaseLockFailsReadsAndResets)
{
    // A list is stored first, so an empty answer would be wrong.
    ASSERT_TRUE(add_song_request(
        app, SongRequestInput { .title = "Satu", .username = "u", .source = "manual", .status = "waiting" })
                    .has_value());
    parts->store.break_database_lock();
    // Unlike a list that can't be read, a database that can't be reached is reported as an error
    // and not shown as an empty list.
    EXPECT_EQ(song_requests_json(app).error().text(), "Database lock failed.");
    EXPECT_EQ(reset_song_requests(app).error().text(), "Database lock failed.");
}

}
}
