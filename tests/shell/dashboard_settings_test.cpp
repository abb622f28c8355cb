/*
 * Exercises the per-session JSON documents in the encrypted key-value store, the settings status
 * read from that store, and the client identifier kept in it. Tests arrange state by writing
 * legacy files, putting entries directly or sealing them under another key. They then read through
 * load or status and check both the answer and what is left in the store and folder. A load can
 * answer from a stored entry, a legacy file or the default document, so the leftovers show which
 * source was used.
 */
#include "shell/dashboard_state.hpp"
#include "shell/settings_status.hpp"
#include "shell_fixture.hpp"
#include "store/kv_store.hpp"
#include "support/break_lock.hpp"

#include <set>
#include <stdexcept>
#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own harness
// and no entries from another. A fatal failure in SetUp skips the test body.
struct StoredDocumentsTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    store::StoreRef store() { return harness.state()->store(); }
    fs::path data_dir() const { return harness.data_dir(); }

    // A missing session id and an empty one differ: nullopt reads the session "default", while ""
    // is a key of its own.
    Result<Json> load(std::optional<std::string> session_id = std::nullopt)
    {
        return load_app_state(store(), data_dir(), session_id);
    }

    // The status creates the client identity when there is none, which is why it needs the
    // application's identity mutex and not just the store. The address given here comes back as
    // cloud.baseUrl.
    Result<Json> status(std::optional<std::string> session_id = std::nullopt)
    {
        return build_settings_status(store(), harness.app->identity_mutex(), session_id, "https://cloud.test");
    }

    // Seals an entry under another key, as after the local key was replaced.
    void put_under_foreign_key(char const* name_space, char const* key, Json const& value)
    {
        store::LocalKey other {};
        other.fill(0x5A);
        store::PayloadCipher cipher(other);
        auto state = harness.state();
        store::StoreRef foreign { .db = state->db, .cipher = cipher, .clock = *state->clock, .log = state->log };
        // The entry lands in the harness's own database and only the cipher differs, so later
        // reads find an entry they cannot open. A failed ASSERT here ends this helper alone; the
        // calling test runs on.
        ASSERT_TRUE(store::kv_put(foreign, name_space, key, value));
    }

    // Breaks the database lock the way a holder that unwound by exception would.
    void break_database_lock()
    {
        // Reads through the store fail from here on, so a test must arrange its entries before
        // calling this.
        test_support::break_lock(harness.state()->db);
    }

    // Creates missing parent folders and replaces an existing file. Binary mode keeps line ends as
    // given on every platform.
    void write_file(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    ShellHarness harness;
};

TEST_F(StoredDocumentsTest, ASessionWithoutADocumentGetsTheDefaultEveryTimeAndNothingIsStored)
{
    auto first = load();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, default_app_state());
    EXPECT_EQ((*first)["tiktok"], (Json { { "mode", "webcast" }, { "username", "" }, { "poolingInterval", 2500 }, { "status", "disconnected" } }));
    EXPECT_EQ((*first)["activity"], Json::array({ "Desktop local state initialized" }));
    EXPECT_EQ((*first)["gameInteractiveOverlay"]["id"], "game-interactive-main");
    EXPECT_EQ(*load(), *first);
    // kv_get has two layers: the Result tells whether the read worked, the optional inside whether
    // an entry exists. Dereferencing once and expecting false means the read succeeded and found
    // nothing.
    EXPECT_FALSE(*store::kv_get(store(), "app_state", "default"));
}

TEST_F(StoredDocumentsTest, SessionIdsAreKeysAsGiven)
{
    ASSERT_TRUE(store_app_state(store(), "My Session", Json { { "n", 1 } }));
    EXPECT_EQ(*load("My Session"), (Json { { "n", 1 } }));
    // Keys are neither trimmed nor lower-cased, so a change of case alone names another session,
    // which still has the default.
    EXPECT_EQ(*load("my session"), default_app_state());
    ASSERT_TRUE(store_app_state(store(), "", Json { { "n", 2 } }));
    EXPECT_EQ(*load(""), (Json { { "n", 2 } }));
    EXPECT_EQ(*load(), default_app_state());
}

TEST_F(StoredDocumentsTest, LegacyFileNamesFollowTheSanitisedSessionId)
{
    EXPECT_EQ(legacy_state_file("/d", "default"), fs::path("/d/state/vanto-state.json"));
    // Only the id "default" maps to the single file outside the sessions folder. An empty id is
    // sanitised to the name "default" but stays inside that folder, so the two do not collide.
    EXPECT_EQ(legacy_state_file("/d", ""), fs::path("/d/state/sessions/default.json"));
    // Letters become lower case, the inner space becomes a hyphen, and the outer spaces and
    // exclamation marks are dropped.
    EXPECT_EQ(legacy_state_file("/d", " Big Show!! "), fs::path("/d/state/sessions/big-show.json"));
    // Dots and slashes do not survive, so an id cannot lead out of the sessions folder.
    EXPECT_EQ(legacy_state_file("/d", "../../secret"), fs::path("/d/state/sessions/secret.json"));
}

TEST_F(StoredDocumentsTest, ALegacyDocumentIsImportedOnceAndItsFileRemoved)
{
    auto legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, "  {\"imported\": true}\n");
    EXPECT_EQ(*load(), (Json { { "imported", true } }));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(**store::kv_get(store(), "app_state", "default"), (Json { { "imported", true } }));
    // The file is gone by now, so this answer can only come from the stored entry.
    EXPECT_EQ(*load(), (Json { { "imported", true } }));

    auto session_file = data_dir() / "state" / "sessions" / "stage-2.json";
    write_file(session_file, "[1,2]");
    // The file is found by the sanitised name "stage-2", and a document may be an array as well as
    // an object.
    EXPECT_EQ(*load("Stage 2"), Json::array({ 1, 2 }));
}

TEST_F(StoredDocumentsTest, AnUnreadableLegacyDocumentFailsAndStaysInPlace)
{
    auto legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, "{\"broken\": ");
    // The second attempt shows that the first failure neither stored anything nor removed the
    // file, either of which would change the answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = load();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().text().find(" at line "), std::string::npos) << result.error().text();
        EXPECT_TRUE(fs::exists(legacy));
    }
    // Writing a file below it makes folder.json a directory. The legacy path then exists but
    // cannot be read as a document, which must be an error and not the default.
    write_file(data_dir() / "state" / "sessions" / "folder.json" / "inner", "x");
    EXPECT_FALSE(load("folder"));
}

TEST_F(StoredDocumentsTest, LinksInTheLegacyFolderAreSkippedAndKept)
{
    vanto::test_support::TempDir outside_dir;
    auto outside = outside_dir.path();
    write_file(outside / "vanto-state.json", "{\"outside\": true}");
    write_file(outside / "stage.json", "{\"outside\": true}");

    // A link at the file's own name.
    auto legacy = data_dir() / "state" / "vanto-state.json";
    fs::create_directories(legacy.parent_path());
    fs::create_symlink(outside / "vanto-state.json", legacy);
    // A link in place of the sessions folder.
    fs::create_directory_symlink(outside, data_dir() / "state" / "sessions");

    EXPECT_EQ(*load(), default_app_state());
    EXPECT_EQ(*load("stage"), default_app_state());
    // is_symlink looks at the link itself, so these two checks cover the links, and the exists
    // checks after them cover the files they lead to.
    EXPECT_TRUE(fs::is_symlink(legacy));
    EXPECT_TRUE(fs::is_symlink(data_dir() / "state" / "sessions"));
    EXPECT_TRUE(fs::exists(outside / "vanto-state.json"));
    EXPECT_TRUE(fs::exists(outside / "stage.json"));
    EXPECT_FALSE(*store::kv_get(store(), "app_state", "default"));
}

TEST_F(StoredDocumentsTest, SavingNullStoresNull)
{
    EXPECT_EQ(*store_app_state(store(), std::nullopt, nullptr), Json(nullptr));
    // A stored null is a document like any other; were it taken for a missing entry, the default
    // would come back.
    EXPECT_EQ(*load(), Json(nullptr));
}

TEST_F(StoredDocumentsTest, ADocumentSealedUnderAReplacedKeyCountsAsMissing)
{
    put_under_foreign_key("app_state", "default", Json { { "old", true } });
    EXPECT_EQ(*load(), default_app_state());
}

TEST_F(StoredDocumentsTest, AFailedDatabaseReadIsAnErrorNotTheDefaultDocument)
{
    // With a real document stored, answering the default after a failed read would hide it from
    // the user.
    ASSERT_TRUE(store_app_state(store(), std::nullopt, Json { { "real", true } }));
    break_database_lock();
    auto result = load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Database lock failed.");
    auto status_result = status();
    ASSERT_FALSE(status_result);
    EXPECT_EQ(status_result.error().text(), "Database lock failed.");
}

TEST_F(StoredDocumentsTest, FirstSettingsStatusMakesOneStableVersion4Identifier)
{
    auto first = status();
    ASSERT_TRUE(first);
    auto identifier = (*first)["account"]["clientUuid"].get<std::string>();
    // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 opens the third group (8 + 1 +
    // 4 + 1) and holds the version; index 19 opens the fourth and holds the variant, whose top
    // bits 10 allow only 8, 9, a or b.
    ASSERT_EQ(identifier.size(), 36u);
    EXPECT_EQ(identifier[14], '4');
    EXPECT_NE(std::string("89ab").find(identifier[19]), std::string::npos);
    EXPECT_EQ((*status())["account"]["clientUuid"], identifier);
    // createdAt can be compared exactly because the test does not advance the harness's clock.
    EXPECT_EQ(**store::kv_get(store(), "client", "identity"), (Json { { "clientUuid", identifier }, { "createdAt", harness.clock->unix_ms() } }));

    // The whole object is compared, so an added or renamed field fails here too. Making the
    // identity does not create a session document, hence exists is false.
    EXPECT_EQ(*first, (Json {
                          { "ok", true },
                          { "sessionId", "default" },
                          { "database", "sqlite-encrypted-kv" },
                          { "appState", { { "exists", false } } },
                          { "account", { { "clientUuid", identifier } } },
                          { "cloud", { { "baseUrl", "https://cloud.test" } } },
                          { "remoteConfig", { { "configVersion", "" }, { "themeManifestVersion", "" }, { "lastCheckedAt", 0 }, { "appliedAt", 0 }, { "checksum", "" } } },
                      }));
}

TEST_F(StoredDocumentsTest, SettingsStatusReportsTheManifestAndTheSessionDocument)
{
    // Present fields pass through with their type, even a null checksum or a numeric version; only
    // absent ones get "" or 0.
    ASSERT_TRUE(store::kv_put(store(), "remote_config", "manifest", Json { { "configVersion", 7 }, { "checksum", nullptr }, { "lastCheckedAt", 99 } }));
    ASSERT_TRUE(store_app_state(store(), "live", Json::object()));
    write_file(data_dir() / "state" / "sessions" / "legacy-only.json", "{}");

    auto live = *status("live");
    EXPECT_EQ(live["sessionId"], "live");
    EXPECT_EQ(live["appState"]["exists"], true);
    EXPECT_EQ(live["remoteConfig"], (Json { { "configVersion", 7 }, { "themeManifestVersion", "" }, { "lastCheckedAt", 99 }, { "appliedAt", 0 }, { "checksum", nullptr } }));
    // Status looks at stored entries alone: a legacy file waiting for import does not count as
    // existing.
    EXPECT_EQ((*status("legacy-only"))["appState"]["exists"], false);
}

struct IdentityCase {
    char const* name;
    Json stored;
    std::optional<std::string> answered; // nullopt: a new identifier replaces it
};

TEST_F(StoredDocumentsTest, StoredIdentitiesAreTrimmedOrReplacedWhenBlank)
{
    std::vector<IdentityCase> const cases {
        { "padded identifier", Json { { "clientUuid", "  abc-123 \t" } }, "abc-123" },
        { "bare text", Json("  plain-id "), "plain-id" },
        { "blank identifier", Json { { "clientUuid", "   " } }, std::nullopt },
        { "identifier of another type", Json { { "clientUuid", 5 } }, std::nullopt },
    };
    // The rows share one store; each put overwrites the identity left by the row before.
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(store::kv_put(store(), "client", "identity", row.stored));
        auto identifier = client_identity(store(), harness.app->identity_mutex());
        ASSERT_TRUE(identifier);
        auto entry = **store::kv_get(store(), "client", "identity");
        if (row.answered) {
            EXPECT_EQ(*identifier, *row.answered);
            // Trimming applies to the answer only, and the entry keeps its padding. A blank or
            // non-text identifier is instead replaced in the store.
            EXPECT_EQ(entry, row.stored);
        } else {
            EXPECT_EQ(identifier->size(), 36u);
            EXPECT_EQ(entry["clientUuid"], *identifier);
        }
    }
}

TEST_F(StoredDocumentsTest, AnIdentitySealedUnderAReplacedKeyIsReplaced)
{
    put_under_foreign_key("client", "identity", Json { { "clientUuid", "lost" } });
    auto identifier = client_identity(store(), harness.app->identity_mutex());
    ASSERT_TRUE(identifier);
    EXPECT_NE(*identifier, "lost");
    // A second call giving the same identifier shows that the replacement was stored under the
    // current key.
    EXPECT_EQ(*client_identity(store(), harness.app->identity_mutex()), *identifier);
}

TEST_F(StoredDocumentsTest, SimultaneousFirstCallsYieldOneIdentity)
{
    std::vector<std::string> answers(8);
    std::vector<std::thread> callers;
    // Each thread writes its own element of a vector that is not resized meanwhile, so the answers
    // need no lock. A failed call leaves an empty string.
    for (auto& answer : answers)
        callers.emplace_back([&] { answer = client_identity(store(), harness.app->identity_mutex()).value_or(""); });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 1u);
    // Eight failures would also form a set of one, the empty string; the length rules that out.
    EXPECT_EQ(answers.front().size(), 36u);
}

TEST(ClientIdentity, FormatsVersion4Uuids)
{
    std::array<std::uint8_t, 16> bytes {};
    // The version digit is forced to 4 and the top two bits of the variant digit to 10. So f
    // (1111) becomes b (1011) and 0 becomes 8 (1000), while the other digits pass unchanged.
    bytes.fill(0xFF);
    EXPECT_EQ(format_uuid_v4(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    bytes.fill(0x00);
    EXPECT_EQ(format_uuid_v4(bytes), "00000000-0000-4000-8000-000000000000");
}

}
