/*
 * Checks the settings status document and the client identifier inside it against a real store.
 * The fixture writes entries under the current or a foreign key, and the tests then ask for the
 * status or the identifier and compare both the answer and what the store holds afterwards. A new
 * identifier is answered at once, while its write goes through the app's async queue, so the tests
 * that hold the lock or start threads drain that queue before they read the entry back. Failed
 * reads must come out as errors, not as defaults or a fresh identifier.
 */
#include "stored_documents_fixture.hpp"

#include <future>
#include <set>
#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

TEST_F(StoredDocumentsTest, AFailedDatabaseReadFailsTheSettingsStatus)
{
    // Stored while the database still works, so a document does exist for the default session and
    // the later failure can only come from the status read.
    ASSERT_TRUE(store_app_state(store(), std::nullopt, Json { { "real", true } }));
    break_database_lock();
    auto status_result = status();
    ASSERT_FALSE(status_result);
    EXPECT_EQ(status_result.error().text(), "Database lock failed.");
}

TEST_F(StoredDocumentsTest, FirstSettingsStatusMakesOneStableVersion4Identifier)
{
    auto first = status();
    ASSERT_TRUE(first);
    auto identifier = (*first)["account"]["clientUuid"].get<std::string>();
    ASSERT_EQ(identifier.size(), 36u);
    // The 36 characters are 32 hex digits and 4 hyphens. Index 14 opens the third group (8 + 1 + 4
    // + 1) and holds the version; index 19 opens the fourth and holds the variant, whose top bits
    // 10 allow only 8, 9, a or b.
    EXPECT_EQ(identifier[14], '4');
    EXPECT_NE(std::string("89ab").find(identifier[19]), std::string::npos);
    EXPECT_EQ((*status())["account"]["clientUuid"], identifier);
    // The first star unwraps the result, the second the optional entry. The comparison with
    // createdAt relies on the harness clock not having moved since the first status.
    EXPECT_EQ(**store::kv_get(store(), "client", "identity"),
        (Json { { "clientUuid", identifier }, { "createdAt", harness.clock->unix_ms() } }));

    // Compares the whole document, so an added or missing key fails too. With no manifest stored,
    // the remoteConfig fields fall back to empty strings and zeros.
    EXPECT_EQ(*first,
        (Json {
            { "ok", true },
            { "sessionId", "default" },
            { "database", "sqlite-encrypted-kv" },
            { "appState", { { "exists", false } } },
            { "account", { { "clientUuid", identifier } } },
            { "cloud", { { "baseUrl", "https://cloud.test" } } },
            { "remoteConfig",
                { { "configVersion", "" }, { "themeManifestVersion", "" }, { "lastCheckedAt", 0 }, { "appliedAt", 0 },
                    { "checksum", "" } } },
        }));
}

TEST_F(StoredDocumentsTest, SettingsStatusReportsTheManifestAndTheSessionDocument)
{
    // Leaves out themeManifestVersion and appliedAt, which must get their defaults, while the
    // values present pass through unchanged: the number 7 stays a number and the null checksum
    // stays null.
    ASSERT_TRUE(store::kv_put(store(), "remote_config", "manifest",
        Json { { "configVersion", 7 }, { "checksum", nullptr }, { "lastCheckedAt", 99 } }));
    ASSERT_TRUE(store_app_state(store(), "live", Json::object()));
    // A session that exists only as a file on disk must not count as existing; only a database
    // entry does.
    write_file(data_dir() / "state" / "sessions" / "legacy-only.json", "{}");

    auto live = *status("live");
    EXPECT_EQ(live["sessionId"], "live");
    EXPECT_EQ(live["appState"]["exists"], true);
    EXPECT_EQ(live["remoteConfig"],
        (Json { { "configVersion", 7 }, { "themeManifestVersion", "" }, { "lastCheckedAt", 99 }, { "appliedAt", 0 },
            { "checksum", nullptr } }));
    EXPECT_EQ((*status("legacy-only"))["appState"]["exists"], false);
    // Told without opening it: one that no longer opens is there all the same.
    put_under_foreign_key(APP_STATE_NAMESPACE, "sealed-elsewhere", Json::object());
    EXPECT_EQ((*status("sealed-elsewhere"))["appState"]["exists"], true);
}

enum class Sealing { CurrentKey, ReplacedKey };

struct IdentityCase {
    char const* name;
    Json stored;
    std::optional<std::string> answered; // nullopt: a new identifier replaces it
    Sealing sealing = Sealing::CurrentKey;
    // Set: every call fails with this text and the stored entry stays byte for byte.
    char const* failure = nullptr;
};

TEST_F(StoredDocumentsTest, StoredIdentitiesAreTrimmedReplacedWhenBlankAndKeptWhenUnreadable)
{
    // The rows share one store and one key, so each overwrites what the row before left, and the
    // answer must follow the entry as it is now.
    std::vector<IdentityCase> const cases {
        { "padded identifier", Json { { "clientUuid", "  abc-123 \t" } }, "abc-123" },
        { "bare text", Json("  plain-id "), "plain-id" },
        { "blank identifier", Json { { "clientUuid", "   " } }, std::nullopt },
        { "identifier of another type", Json { { "clientUuid", 5 } }, std::nullopt },
        { "sealed under a key that was replaced", Json { { "clientUuid", "kept" } }, std::nullopt, Sealing::ReplacedKey,
            "encryption failed" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.sealing == Sealing::ReplacedKey)
            put_under_foreign_key("client", "identity", row.stored);
        else
            ASSERT_TRUE(store::kv_put(store(), "client", "identity", row.stored));
        if (row.failure) {
            auto sealed = store::kv_get_sealed(store(), "client", "identity");
            // Asks twice, so that a first failure can't leave behind a generated identifier for
            // the next call to answer.
            for (int call = 0; call < 2; ++call) {
                auto identifier = client_uuid();
                ASSERT_FALSE(identifier) << *identifier;
                EXPECT_EQ(identifier.error().text(), row.failure);
                auto whole = status();
                ASSERT_FALSE(whole);
                EXPECT_EQ(whole.error().text(), row.failure);
            }
            EXPECT_EQ(store::kv_get_sealed(store(), "client", "identity"), sealed);
            continue;
        }
        auto identifier = client_uuid();
        ASSERT_TRUE(identifier);
        auto entry = **store::kv_get(store(), "client", "identity");
        if (row.answered) {
            EXPECT_EQ(*identifier, *row.answered);
            // Trimming affects only the answer: "  abc-123 \t" is answered as "abc-123", but the
            // entry keeps its padding.
            EXPECT_EQ(entry, row.stored);
        } else {
            EXPECT_EQ(identifier->size(), 36u);
            EXPECT_EQ(entry["clientUuid"], *identifier);
        }
    }
}

TEST_F(StoredDocumentsTest, SimultaneousFirstCallsYieldOneIdentity)
{
    std::vector<std::string> answers(8);
    std::vector<std::thread> callers;
    // The vector has its full size before the threads start, so each thread writes its own element
    // and none moves. A failed call leaves an empty string, which the length check below catches
    // even if all eight fail alike.
    for (auto& answer : answers)
        callers.emplace_back(
            [&] { answer = identity.identifier(reads(), store(), harness.app->later()).value_or(""); });
    for (auto& caller : callers)
        caller.join();
    harness.app->async_queue().drain();
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 1u);
    EXPECT_EQ(answers.front().size(), 36u);
    EXPECT_EQ((**store::kv_get(store(), "client", "identity"))["clientUuid"], answers.front());
}

// A write of ours holds the database (as one waiting for another process to let go of the file
// does): the first status answers a new identity from memory at once, every call answers the
// same one, and it is stored once the database is free.
TEST_F(StoredDocumentsTest, ANewIdentityIsAnsweredWhileTheDatabaseIsHeldAndStoredOnceItIsFree)
{
    // Taken before the first call, because createdAt must tell when the identity was made.
    auto const made_at = harness.clock->unix_ms();
    auto ask = [&] {
        // Off the test thread, which holds the database lock: the read connection's lock is of
        // the same rank.
        return std::async(std::launch::async, [&] {
            auto document = build_settings_status(
                reads(), store(), identity, harness.app->later(), std::nullopt, "https://cloud.test");
            auto stored = store::kv_get(reads(), "client", "identity");
            return std::pair { std::move(document), stored && stored->has_value() };
        });
    };
    std::string answered;
    {
        std::optional<decltype(harness.state()->db.lock())> held;
        held.emplace(harness.state()->db.lock());
        ASSERT_TRUE(*held);
        for (int call = 0; call < 2; ++call) {
            auto status = ask();
            // Far beyond a read: a status that waits for the held lock never ends before it is
            // let go, which then happens so that the test fails instead of hanging.
            if (status.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
                // FAIL returns from the test, and status is destroyed before held. A future from
                // std::async waits for its thread when destroyed, so without this release it would
                // wait on a lock that is never let go.
                held.reset();
                FAIL() << "the settings status waited for the held database";
            }
            auto [document, stored] = status.get();
            ASSERT_TRUE(document) << document.error().text();
            EXPECT_FALSE(stored);
            auto identifier = (*document)["account"]["clientUuid"].get<std::string>();
            EXPECT_EQ(identifier.size(), 36u);
            if (call == 0)
                answered = identifier;
            EXPECT_EQ(identifier, answered);
        }
    }
    // Drained only after the block above has released the lock, which the queued write needs.
    harness.app->async_queue().drain();
    EXPECT_EQ(**store::kv_get(store(), "client", "identity"),
        (Json { { "clientUuid", answered }, { "createdAt", made_at } }));
    EXPECT_EQ((*status())["account"]["clientUuid"], answered);
}

TEST(ClientIdentity, FormatsVersion4Uuids)
{
    std::array<std::uint8_t, 16> bytes {};
    // All ones and all zeros show that the fixed bits are both cleared and set: byte 6 turns from
    // FF into 4f and from 00 into 40, byte 8 into bf and 80. The other bytes stay as given.
    bytes.fill(0xFF);
    EXPECT_EQ(format_uuid_v4(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    bytes.fill(0x00);
    EXPECT_EQ(format_uuid_v4(bytes), "00000000-0000-4000-8000-000000000000");
}

}
