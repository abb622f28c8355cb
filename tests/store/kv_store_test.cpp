/*
 * Checks the key-value store, the preferences kept in it and the counter of document writes,
 * mostly against a database that a StoreHarness opens for the one test. Values go in through the
 * kv_ and preference calls, which seal them with the harness's cipher and date them by its manual
 * clock. They are then read back as JSON, compared as stored bytes or counted with SQL. Sealing
 * the same value twice gives different bytes, so equal bytes before and after a call show that
 * nothing was written. Many answers nest: the outer result tells whether the call failed, the
 * optional inside it whether an entry exists.
 */
#include "store/kv_store.hpp"
#include "store/live_event_writer.hpp"
#include "store/preferences.hpp"
#include "store_fixture.hpp"
#include "support/break_lock.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace vanto::store {
namespace {

using testing::StoreHarness;

// Reads the sealed bytes straight from the row, without the cipher, so a test can tell an
// untouched row from one rewritten with the same value. The row must exist, since a missing one
// fails the calling test. The database lock is taken here and held until the return.
ByteString stored_payload(StoreHarness& store, char const* name_space, char const* key)
{
    auto database = store.db->lock();
    auto statement = (*database)->prepare("SELECT payload FROM kv WHERE namespace = ?1 AND key = ?2");
    statement->bind(1, std::string_view(name_space)).bind(2, std::string_view(key));
    EXPECT_TRUE(statement->step().value());
    return statement->column_blob(0);
}

TEST(KvStore, ValuesSurviveAReopen)
{
    StoreHarness store;
    // Each value covers a form that could be lost on the way: an integer beyond 32 bits, a
    // fraction that binary holds exactly and so compares equal, text outside ASCII, nesting, and a
    // null.
    std::vector<std::pair<std::string, Json>> values {
        { "number", 12345678901234 },
        { "negative", -3 },
        { "fraction", 0.25 },
        { "text", "Halo, dunia — ünïcødé" },
        { "nested", { { "list", { 1, "two", nullptr, true } }, { "object", { { "a", { { "b", 1 } } } } } } },
        { "null", nullptr },
    };
    for (auto const& [key, value] : values)
        ASSERT_TRUE(kv_put(store.ref(), "ns", key, value).has_value());
    // Reading through a newly opened database shows that the values come from storage and not from
    // anything the first connection kept.
    store.reopen();
    for (auto const& [key, value] : values) {
        auto read = kv_get(store.ref(), "ns", key);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        // A stored null must come back as a present optional holding a null, which is different
        // from the empty optional of a missing entry.
        ASSERT_TRUE(read->has_value()) << key;
        EXPECT_EQ(**read, value) << key;
    }
}

TEST(KvStore, MissingEntryIsNone)
{
    StoreHarness store;
    auto read = kv_get(store.ref(), "never", "written");
    ASSERT_TRUE(read.has_value());
    // A missing entry is a successful read with an empty optional, so callers need not treat it as
    // an error.
    EXPECT_FALSE(read->has_value());
}

TEST(KvStore, SecondPutReplacesTheOneRowWithNewBytes)
{
    StoreHarness store;
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", "first").has_value());
    auto first_bytes = stored_payload(store, "ns", "k");
    // Moves the clock so that the row's time shows which put wrote it last: the harness starts at
    // 1'700'000'000'000, and both later puts are dated 5 ms after that.
    store.clock.advance(std::chrono::milliseconds(5));
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", "first").has_value());
    // The value is the same as before, so the difference comes from the sealing alone.
    EXPECT_NE(stored_payload(store, "ns", "k"), first_bytes);
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", "second").has_value());
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM kv"), 1);
    EXPECT_EQ(store.count("SELECT updated_at FROM kv"), 1'700'000'000'005);
    EXPECT_EQ(kv_get(store.ref(), "ns", "k").value(), Json("second"));
}

// A stamp is computed from the sealed bytes, so a caller can learn that an entry was rewritten
// without opening it. The write answers the stamp of what it stored, which spares reading the row
// back.
TEST(KvStore, SealStampsTellEveryWriteApartWithoutReadingTheValue)
{
    StoreHarness store;
    EXPECT_FALSE(kv_seal_stamp(store.ref(), "ns", "k").value().has_value());

    auto written = kv_put_json_text(store.ref(), "ns", "k", R"({"items":[1,"dua"],"seq":2})");
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(kv_get(store.ref(), "ns", "k").value(), Json::parse(R"({"items":[1,"dua"],"seq":2})"));
    auto const bytes = stored_payload(store, "ns", "k");
    // Three sources must agree on the stamp: the write's answer, a computation over the stored
    // bytes, and the lookup below. If one of them differed, a caller holding a stamp would take an
    // unchanged entry for a changed one.
    EXPECT_EQ(*written, seal_stamp_of(bytes));
    EXPECT_EQ(written->size, bytes.size());
    EXPECT_EQ(kv_seal_stamp(store.ref(), "ns", "k").value(), *written);
    EXPECT_EQ(kv_get_sealed(store.ref(), "ns", "k").value(), bytes);

    // The same value written again, by either writer, is another stored form.
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", Json::parse(R"({"items":[1,"dua"],"seq":2})")).has_value());
    EXPECT_NE(kv_seal_stamp(store.ref(), "ns", "k").value(), *written);
    auto const again = kv_put_json_text(store.ref(), "ns", "k", R"({"items":[1,"dua"],"seq":2})");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *written);
    EXPECT_EQ(kv_seal_stamp(store.ref(), "ns", "k").value(), *again);

    ASSERT_TRUE(kv_delete(store.ref(), "ns", "k").has_value());
    // After the delete both lookups succeed with nothing inside, just as before the first write.
    EXPECT_FALSE(kv_seal_stamp(store.ref(), "ns", "k").value().has_value());
    EXPECT_FALSE(kv_get_sealed(store.ref(), "ns", "k").value().has_value());
}

// Deleting is idempotent: the wanted state, no entry, already holds, so a missing entry is not an
// error.
TEST(KvStore, DeleteOfMissingEntrySucceeds)
{
    StoreHarness store;
    EXPECT_TRUE(kv_delete(store.ref(), "ns", "missing").has_value());
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", 1).has_value());
    ASSERT_TRUE(kv_delete(store.ref(), "ns", "k").has_value());
    EXPECT_FALSE(kv_get(store.ref(), "ns", "k").value().has_value());
}

TEST(KvStore, PruneDropsOldEntriesThenAllButTheNewestOfItsNamespaceOnly)
{
    // One prune with its two cuts: entries dated before `written_before` go, and of the others at
    // most the `keep` newest stay. `left` names the keys expected afterwards, in sorted order.
    struct Case {
        std::int64_t written_before;
        std::size_t keep;
        std::vector<std::string> left;
    };
    // Entries a..e written at 10, 20, 20, 30, 40: c is the later insert of the tie.
    std::vector<Case> const cases {
        { 0, 10, { "a", "b", "c", "d", "e" } },
        { 20, 10, { "b", "c", "d", "e" } },
        { 21, 10, { "d", "e" } },
        { 0, 3, { "c", "d", "e" } },
        { 0, 2, { "d", "e" } },
        { 15, 4, { "b", "c", "d", "e" } },
        { 0, 0, {} },
    };
    // The bound is exclusive: with 20, entry a (10) goes but b and c (20) stay, while 21 drops
    // those two as well. With a keep of 3 the newest first are e, d, c, so of the two dated 20 the
    // later insert wins and b goes. With 15 and 4, the age cut removes a and the remaining four
    // just fit.
    for (auto const& [written_before, keep, left] : cases) {
        // A prune destroys entries, so each case needs a store of its own.
        StoreHarness store;
        for (auto [key, at] : { std::pair { "a", 10 }, std::pair { "b", 20 }, std::pair { "c", 20 },
                 std::pair { "d", 30 }, std::pair { "e", 40 } }) {
            // The put takes its time from the clock, so setting it first gives each entry the age
            // the case table relies on.
            store.clock.set_unix_ms(at);
            ASSERT_TRUE(kv_put(store.ref(), "tokens", key, at).has_value());
        }
        // Older than any of the tokens, so a prune that overlooked the namespace would drop this
        // entry first.
        store.clock.set_unix_ms(5);
        ASSERT_TRUE(kv_put(store.ref(), "other", "old", 1).has_value());

        ASSERT_TRUE(kv_prune(store.ref(), "tokens", written_before, keep).has_value());
        auto entries = kv_list_namespace(store.ref(), "tokens");
        ASSERT_TRUE(entries.has_value());
        std::vector<std::string> keys;
        for (auto const& [key, value] : *entries)
            keys.push_back(key);
        // Sorted because the check is about which keys remain, not about the order the listing
        // gives them in.
        std::ranges::sort(keys);
        EXPECT_EQ(keys, left) << written_before << " " << keep;
        EXPECT_TRUE(kv_get(store.ref(), "other", "old").value().has_value());
    }
}

TEST(KvStore, ListingSkipsAnEntrySealedUnderAnotherKeyAndLogsIt)
{
    StoreHarness store;
    ASSERT_TRUE(kv_put(store.ref(), "overlay_config", "a", 1).has_value());
    ASSERT_TRUE(kv_put(store.ref(), "overlay_config", "b", 2).has_value());
    ASSERT_TRUE(kv_put(store.ref(), "other", "c", 3).has_value());
    // A second cipher over the same database stands for the time before a key replacement: what it
    // writes is an ordinary row that the store's own cipher cannot open.
    PayloadCipher old_cipher(testing::key_of(99));
    StoreRef old_key { .db = *store.db, .cipher = old_cipher, .clock = store.clock, .log = store.log };
    ASSERT_TRUE(kv_put(old_key, "overlay_config", "stale", 4).has_value());

    auto listed = kv_list_namespace(store.ref(), "overlay_config");
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    std::map<std::string, Json> entries(listed->begin(), listed->end());
    EXPECT_EQ(entries, (std::map<std::string, Json> { { "a", 1 }, { "b", 2 } }));
    // Asked for by name, the same entry is an error. Leaving it out is the listing's choice, so
    // that one unreadable entry does not cost the caller the readable ones.
    EXPECT_EQ(kv_get(store.ref(), "overlay_config", "stale").error().text(), "encryption failed");
    EXPECT_EQ(kv_get(store.ref(), "overlay_config", "a").value(), Json(1));

    auto lines = store.log_lines();
    // One line exactly: the listing logs the entry it skips, and the failed kv_get above adds none
    // of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"stale\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("encryption failed"), std::string::npos) << lines[0];
}

// After a key replacement: readers that can go on without an entry see one that no longer
// opens as absent, and the program's own writes leave it as it is; a database failure is still
// an error, and the user's kv_put still replaces it.
TEST(KvStore, AnEntrySealedUnderAnotherKeyReadsAsAbsentAndIsKeptFromTheProgramsWrites)
{
    StoreHarness store;
    PayloadCipher old_cipher(testing::key_of(99));
    StoreRef old_key { .db = *store.db, .cipher = old_cipher, .clock = store.clock, .log = store.log };
    ASSERT_TRUE(kv_put(old_key, "dock", "active_session", Json { { "sessionId", "old" } }).has_value());
    ASSERT_TRUE(kv_put(store.ref(), "dock", "readable", 1).has_value());
    // Kept to show at the end of the loop that neither the read nor the refused write touched the
    // row.
    auto const sealed = stored_payload(store, "dock", "active_session");

    // What the two lenient calls make of one key. An empty `read` stands for a missing entry as
    // well as an unreadable one; `stored` is what tells them apart.
    struct Case {
        char const* key;
        std::optional<Json> read; // kv_get_readable's answer
        bool stored; // kv_put_unless_unreadable's answer
    };
    // The first and last rows read alike, yet the write is refused for the first and done for the
    // last: absence leaves nothing to lose, while a sealed entry might still be opened with its
    // old key.
    Case const cases[] = {
        { "active_session", std::nullopt, false },
        { "readable", Json(1), true },
        { "missing", std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto read = kv_get_readable(store.ref(), "dock", c.key);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.read);
        auto put = kv_put_unless_unreadable(store.ref(), "dock", c.key, Json("new"));
        ASSERT_TRUE(put.has_value()) << put.error().text();
        EXPECT_EQ(*put, c.stored);
        if (c.stored) {
            EXPECT_EQ(kv_get(store.ref(), "dock", c.key).value(), Json("new"));
        }
    }
    // Compared as bytes, since the store's own key cannot open the entry to compare its value.
    EXPECT_EQ(stored_payload(store, "dock", "active_session"), sealed);

    // A plain put replaces the row without opening what is there, so it succeeds where the careful
    // write held back, and the entry is readable under the current key from then on.
    ASSERT_TRUE(kv_put(store.ref(), "dock", "active_session", Json("chosen")).has_value());
    EXPECT_EQ(kv_get_readable(store.ref(), "dock", "active_session").value(), Json("chosen"));

    // Comes last, because the calls after it fail. The error must come through as it is: answered
    // as absence, it would make a caller believe that an entry which is still stored was gone.
    test_support::break_lock(*store.db);
    EXPECT_EQ(kv_get_readable(store.ref(), "dock", "readable").error().text(), "Database lock failed.");
    EXPECT_EQ(kv_put_unless_unreadable(store.ref(), "dock", "x", 1).error().text(), "Database lock failed.");
}

// What a rewrite and an insert that keeps any stored entry make of each stored form: only a
// missing entry or one sealed under another key is given up; one that opens under this key but
// does not read stays as it is and fails the rewrite, since starting from nothing would store a
// change over it.
TEST(KvStore, ARewriteStartsFromNothingOnlyForAMissingEntryOrOneSealedUnderAnotherKey)
{
    StoreHarness store;
    PayloadCipher old_cipher(testing::key_of(99));
    StoreRef old_key { .db = *store.db, .cipher = old_cipher, .clock = store.clock, .log = store.log };
    ASSERT_TRUE(kv_put(store.ref(), "ns", "readable", Json { { "n", 1 } }).has_value());
    ASSERT_TRUE(kv_put(old_key, "ns", "other key", Json { { "n", 1 } }).has_value());
    // The text is sealed without being parsed, so a broken document can be stored. It opens under
    // the key and fails only when it is read as JSON.
    ASSERT_TRUE(kv_put_json_text(store.ref(), "ns", "not json", R"({"n":)").has_value());
    // These bytes are stored as given, with no sealing. Three of them are too few to be a sealed
    // payload, which gives a different error from that of a wrong key.
    ASSERT_TRUE(kv_put_sealed(store.ref(), "ns", "cut short", ByteString { 1, 2, 3 }).has_value());
    // One byte over what a read takes.
    auto const large = '"' + std::string(16 * 1024 * 1024 - 1, 'x') + '"';
    // The text is 16'777'215 letters and two quotes, 16'777'217 bytes against the limit of
    // 16'777'216. The write takes it; the limit is met when the entry is read.
    ASSERT_TRUE(kv_put_json_text(store.ref(), "ns", "too large", large).has_value());

    struct Case {
        char const* key;
        // What `change` is given, or nothing when the rewrite leaves the entry without calling it.
        std::optional<std::optional<Json>> given;
        char const* why; // why the entry does not read, in part
    };
    // The two levels of `given` differ in meaning: an outer value holding an empty optional says
    // that `change` was called with nothing to start from, while std::nullopt says that it was not
    // called at all.
    Case const cases[] = {
        { "missing", std::optional<Json>(), "" },
        { "readable", std::optional<Json>(Json { { "n", 1 } }), "" },
        { "other key", std::optional<Json>(), "" },
        { "not json", std::nullopt, "at line" },
        { "cut short", std::nullopt, "Encrypted payload is invalid." },
        { "too large", std::nullopt, "exceeds the limit of 16777216 bytes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto const before = kv_get_sealed(store.ref(), "ns", c.key).value();
        // The size is that of the sealed bytes, and 0 stands for no entry.
        EXPECT_EQ(kv_stored_size(store.ref(), "ns", c.key).value(), before ? before->size() : 0);
        auto inserted = kv_put_if_absent(store.ref(), "ns", c.key, Json("inserted"));
        ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
        // The insert looks at whether a row exists, not at whether it can be read. An entry under
        // another key therefore blocks it, although the rewrite below replaces that same entry.
        EXPECT_EQ(*inserted, !before);
        if (*inserted) {
            EXPECT_EQ(kv_get(store.ref(), "ns", c.key).value(), Json("inserted"));
            // Puts the key back to missing. Otherwise the rewrite would be given "inserted", and
            // the row for the missing entry would no longer test what it names.
            ASSERT_TRUE(kv_delete(store.ref(), "ns", c.key).has_value());
        } else {
            EXPECT_EQ(kv_get_sealed(store.ref(), "ns", c.key).value(), before);
        }

        // Stays empty unless the callback runs, which is how a rewrite that never called it is
        // recognised.
        std::optional<std::optional<Json>> given;
        auto rewritten = kv_rewrite(store.ref(), "ns", c.key, [&](std::optional<Json> stored) -> Result<Json> {
            given = stored;
            return Json("rewritten");
        });
        EXPECT_EQ(given, c.given);
        // Leaving an unreadable entry alone does not make the call itself fail: the result holds a
        // value, and the reason is in its `unreadable` member. A caller that checks the result
        // alone would take the change for stored.
        ASSERT_TRUE(rewritten.has_value()) << rewritten.error().text();
        if (c.given) {
            EXPECT_FALSE(rewritten->unreadable);
            EXPECT_EQ(kv_get(store.ref(), "ns", c.key).value(), Json("rewritten"));
            continue;
        }
        ASSERT_TRUE(rewritten->unreadable);
        EXPECT_NE(rewritten->unreadable->text().find(c.why), std::string::npos) << rewritten->unreadable->text();
        // The entry must keep its exact bytes, so that the damaged content is still there after
        // the refusal.
        EXPECT_EQ(kv_get_sealed(store.ref(), "ns", c.key).value(), before);
    }
}

TEST(KvStore, UpdateEditsAnExistingEntryAndWritesOnlyAChange)
{
    StoreHarness store;
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", Json { { "n", 1 } }).has_value());
    auto before = stored_payload(store, "ns", "k");

    // The callback's answer decides whether anything is written. Here n is 1, so the comparison
    // gives false and the row keeps its bytes; even a write of the same value would show as new
    // bytes.
    auto unchanged = kv_update(store.ref(), "ns", "k", [](Json& value) { return value["n"] == 2; });
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().text();
    EXPECT_FALSE(*unchanged);
    EXPECT_EQ(stored_payload(store, "ns", "k"), before);

    store.clock.advance(std::chrono::milliseconds(9));
    auto changed = kv_update(store.ref(), "ns", "k", [](Json& value) {
        value["n"] = value["n"].get<int>() + 1;
        return true;
    });
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(kv_get(store.ref(), "ns", "k").value(), (Json { { "n", 2 } }));
    // The time moved by the 9 ms the clock was advanced, so an update dates the row as a put does.
    EXPECT_EQ(store.count("SELECT updated_at FROM kv"), 1'700'000'000'009);

    bool called = false;
    // The callback would record its call and ask for a write. That neither happens shows that an
    // update never creates an entry: the answer is false and the row count stays at 1.
    auto missing = kv_update(store.ref(), "ns", "absent", [&](Json&) { return called = true; });
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(called);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM kv"), 1);

    store.break_database_lock();
    EXPECT_EQ(kv_update(store.ref(), "ns", "k", [](Json&) { return true; }).error().text(), "Database lock failed.");
}

TEST(KvStore, EmptyNamespaceListsNothing)
{
    StoreHarness store;
    EXPECT_TRUE(kv_list_namespace(store.ref(), "none").value().empty());
}

TEST(KvStore, BrokenDatabaseLockAnswersItsTextAndChangesNothing)
{
    StoreHarness store;
    ASSERT_TRUE(kv_put(store.ref(), "ns", "k", 1).has_value());
    // From here the calls fail with the lock's text until the reopen. The stored 1 is read
    // afterwards to show that the failed put of 2 and the failed delete left the entry alone.
    store.break_database_lock();
    EXPECT_EQ(kv_get(store.ref(), "ns", "k").error().text(), "Database lock failed.");
    EXPECT_EQ(kv_put(store.ref(), "ns", "k", 2).error().text(), "Database lock failed.");
    EXPECT_EQ(kv_delete(store.ref(), "ns", "k").error().text(), "Database lock failed.");
    EXPECT_EQ(kv_list_namespace(store.ref(), "ns").error().text(), "Database lock failed.");
    EXPECT_EQ(read_preference(store.ref(), "a", "b").error().text(), "Database lock failed.");
    EXPECT_EQ(remove_preference(store.ref(), "a", "b").error().text(), "Database lock failed.");
    store.reopen();
    EXPECT_EQ(kv_get(store.ref(), "ns", "k").value(), Json(1));
}

TEST(Preferences, WriteThenReadAcrossAReopen)
{
    StoreHarness store;
    auto written = write_preference(store.ref(), "Overlay Chat", "Theme!", Json { { "color", "#fff" } });
    ASSERT_TRUE(written.has_value());
    // The answer repeats the namespace and key as the caller spelled them, not in the form they
    // are stored under.
    EXPECT_EQ(*written,
        (Json { { "ok", true }, { "namespace", "Overlay Chat" }, { "key", "Theme!" },
            { "value", { { "color", "#fff" } } }, { "updatedAt", 1'700'000'000'000 } }));
    store.reopen();
    auto read = read_preference(store.ref(), "Overlay Chat", "Theme!");
    ASSERT_TRUE(read.has_value());
    // Unlike the write's answer, a read nests the time beside the stored value inside "value", so
    // the value itself is at ["value"]["value"].
    EXPECT_EQ(*read,
        (Json { { "ok", true }, { "namespace", "Overlay Chat" }, { "key", "Theme!" },
            { "value", { { "value", { { "color", "#fff" } } }, { "updatedAt", 1'700'000'000'000 } } } }));
    // The same entry under the sanitised storage key.
    EXPECT_TRUE(kv_get(store.ref(), "preferences", "overlay-chat:theme").value().has_value());
    // Trimming, lower case and a hyphen for the inner space turn this spelling into overlay-chat,
    // and "Theme!" has lost its mark, so both spellings meet at overlay-chat:theme. Two
    // preferences whose names differ in such details alone therefore share one entry.
    EXPECT_EQ(read_preference(store.ref(), "  overlay chat ", "theme").value()["ok"], true);
}

TEST(Preferences, MissingAndRemovedPreferences)
{
    StoreHarness store;
    // A missing preference is a successful call whose body says "ok": false with a null value,
    // while removing one that is not there answers "ok": true.
    EXPECT_EQ(read_preference(store.ref(), "n", "k").value(),
        (Json { { "ok", false }, { "namespace", "n" }, { "key", "k" }, { "value", nullptr } }));
    EXPECT_EQ(remove_preference(store.ref(), "n", "k").value(),
        (Json { { "ok", true }, { "namespace", "n" }, { "key", "k" } }));
    ASSERT_TRUE(write_preference(store.ref(), "n", "k", 5).has_value());
    ASSERT_TRUE(remove_preference(store.ref(), "n", "k").has_value());
    EXPECT_EQ(read_preference(store.ref(), "n", "k").value()["ok"], false);
}

// A read is charged by this size before it opens the entry, so it must find the entry under any
// spelling the read itself finds it by.
TEST(Preferences, StoredSizeIsThatOfTheEntryTheReadFinds)
{
    StoreHarness store;
    EXPECT_EQ(stored_preference_size(store.ref(), "Overlay Chat", "Theme!").value(), 0u);
    ASSERT_TRUE(write_preference(store.ref(), "Overlay Chat", "Theme!", Json { { "color", "#fff" } }).has_value());
    auto const stored = kv_stored_size(store.ref(), "preferences", "overlay-chat:theme").value();
    // Without this the equalities below could hold as 0 == 0 for an entry that nobody found.
    EXPECT_GT(stored, 0u);
    EXPECT_EQ(stored_preference_size(store.ref(), "Overlay Chat", "Theme!").value(), stored);
    EXPECT_EQ(stored_preference_size(store.ref(), "  overlay chat ", "theme").value(), stored);
    ASSERT_TRUE(remove_preference(store.ref(), "Overlay Chat", "Theme!").has_value());
    EXPECT_EQ(stored_preference_size(store.ref(), "Overlay Chat", "Theme!").value(), 0u);
}

TEST(Preferences, StorageKeyUsesDefaultsForEmptySegments)
{
    // Each segment falls back on its own: an empty namespace becomes "preferences" and a blank key
    // becomes "key".
    EXPECT_EQ(preference_storage_key("", "  "), "preferences:key");
    // The dot turns into a hyphen and maxList into maxlist, while the hyphens already present
    // stay.
    EXPECT_EQ(preference_storage_key("app-rules", "song-request-playlist.maxList"),
        "app-rules:song-request-playlist-maxlist");
}

// The version the kept replies of the document routes are checked against: every committed
// change of a stored document moves it, and nothing else the connection does, above all the
// live events committed many times a second during a live and the copies of the log made to
// find room.
TEST(DocumentWrites, EveryCommittedChangeOfADocumentCountsAndNothingElse)
{
    StoreHarness store;
    // The lock is held for this statement alone. The counter outlives it and is read in the loop
    // below without the lock.
    auto writes = (*store.db->lock())->document_writes();
    ASSERT_TRUE(kv_put(store.ref(), "ns", "old", 1).has_value());
    // One action on the store and whether it must move the counter; `run` answers whether the
    // action itself succeeded.
    struct Case {
        char const* name;
        std::function<bool()> run;
        bool counts;
    };
    auto ok = [](auto const& result) { return result.has_value(); };
    // The rows run in order on one store and build on each other: "copy" is stored, removed, and
    // then found missing, and the reads use "new" from the prune. That prune's bound of
    // 1'800'000'000'000 lies after the harness's clock, so it drops "old" and "k" and adds "new";
    // three changed rows in one commit still count once.
    std::vector<Case> const cases {
        { "a new entry", [&] { return ok(kv_put(store.ref(), "ns", "k", 1)); }, true },
        { "an entry replaced", [&] { return ok(kv_put(store.ref(), "ns", "k", 2)); }, true },
        { "an entry written as text", [&] { return ok(kv_put_json_text(store.ref(), "ns", "k", "[3]")); }, true },
        { "an entry changed in place",
            [&] {
                return ok(kv_update(store.ref(), "ns", "k", [](Json& value) {
                    value = 4;
                    return true;
                }));
            },
            true },
        { "an entry left as it was", [&] { return ok(kv_update(store.ref(), "ns", "k", [](Json&) { return false; })); },
            false },
        { "an entry the program writes on its own",
            [&] { return ok(kv_put_unless_unreadable(store.ref(), "ns", "k", 5)); }, true },
        { "sealed bytes kept as they are",
            [&] {
                // Moves the bytes from one key to another without opening them, and it counts
                // because a document appears, whatever way it was sealed.
                return ok(kv_put_sealed(store.ref(), "ns", "copy", *kv_get_sealed(store.ref(), "ns", "k").value()));
            },
            true },
        { "a preference", [&] { return ok(write_preference(store.ref(), "chat", "font", "serif")); }, true },
        { "a preference removed", [&] { return ok(remove_preference(store.ref(), "chat", "font")); }, true },
        { "an entry removed", [&] { return ok(kv_delete(store.ref(), "ns", "copy")); }, true },
        { "an entry that is not there removed", [&] { return ok(kv_delete(store.ref(), "ns", "copy")); }, false },
        { "old entries pruned, then one added",
            [&] { return ok(kv_prune_then_put(store.ref(), "ns", 1'800'000'000'000, 10, "new", 6)); }, true },
        { "a prune that finds nothing old", [&] { return ok(kv_prune(store.ref(), "ns", 0, 10)); }, false },
        { "reads",
            [&] {
                return ok(kv_get(store.ref(), "ns", "new")) && ok(kv_list_namespace(store.ref(), "ns"))
                    && ok(kv_seal_stamp(store.ref(), "ns", "new"));
            },
            false },
        { "a batch of live events",
            [&] {
                LiveEventWriter writer(store.ref());
                for (std::int64_t seq = 1; seq <= 3; ++seq)
                    writer.hand_over(PendingLiveEvent {
                        "s", seq, "like", std::make_shared<Json const>(Json::object()), 0, nullptr });
                // The flush waits until the batch is finished, so its commit falls between the two
                // readings of the counter.
                return ok(writer.flush());
            },
            false },
        { "the live events pruned", [&] { return ok(prune_live_events(**store.db->lock())); }, false },
        { "the log emptied to make room", [&] { return ok((*store.db->lock())->empty_log()); }, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto before = writes->count();
        // Stops at the first failure, since later rows depend on what this one left in the store.
        ASSERT_TRUE(row.run());
        // The step is exact: an action that counted twice would fail here as well as one that was
        // missed.
        EXPECT_EQ(writes->count(), before + (row.counts ? 1 : 0));
    }

    // A change inside a transaction counts when the commit is done, not before: a reply built
    // meanwhile under the old count is built again.
    auto database = store.db->lock();
    // The lock stays held from here to the end of the test, so the statements go to the connection
    // directly and not through the kv_ calls, which take the lock themselves.
    auto transaction = (*database)->begin_transaction();
    ASSERT_TRUE(transaction.has_value());
    auto before = writes->count();
    // Plain SQL counts too, so the counter follows changes to the table and not calls of the kv_
    // functions. The entry "new" is still in the namespace, so the statement does change a row.
    ASSERT_TRUE((*database)->execute("UPDATE kv SET updated_at = 2 WHERE namespace = 'ns'").has_value());
    EXPECT_EQ(writes->count(), before);
    ASSERT_TRUE(transaction->commit().has_value());
    EXPECT_EQ(writes->count(), before + 1);
}

TEST(Preferences, ParsesPutBodies)
{
    struct Case {
        char const* body;
        char const* name_space;
        char const* key;
        Json value;
    };
    // No JSON body is refused: one that is not an object, a key that is not a string and a blank
    // namespace all fall back to the defaults. An absent value and an explicit null come out the
    // same. Tabs and line ends are trimmed as spaces are.
    std::vector<Case> cases {
        { "{}", "preferences", "key", nullptr },
        { "[1,2]", "preferences", "key", nullptr },
        { "\"text\"", "preferences", "key", nullptr },
        { R"({"namespace":"   ","key":5,"value":[1]})", "preferences", "key", Json::array({ 1 }) },
        { R"({"namespace":"  chat  ","key":"\tfont\n","value":{"a":null}})", "chat", "font",
            Json { { "a", nullptr } } },
        { R"({"namespace":"x","value":null})", "x", "key", nullptr },
    };
    for (auto const& test_case : cases) {
        // The text is parsed before the call, so malformed JSON must be dealt with by the caller;
        // the function itself has no way to report an error in its answer.
        auto parsed = parse_preference_body(Json::parse(test_case.body));
        EXPECT_EQ(parsed.name_space, test_case.name_space) << test_case.body;
        EXPECT_EQ(parsed.key, test_case.key) << test_case.body;
        EXPECT_EQ(parsed.value, test_case.value) << test_case.body;
    }
}

}
}
