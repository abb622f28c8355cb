#include "stored_documents_fixture.hpp"

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

TEST_F(StoredDocumentsTest, ASessionWithoutADocumentGetsTheDefaultEveryTimeAndNothingIsStored)
{
    auto first = load();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, default_app_state());
    EXPECT_EQ((*first)["tiktok"],
        (Json {
            { "mode", "webcast" }, { "username", "" }, { "poolingInterval", 2500 }, { "status", "disconnected" } }));
    EXPECT_EQ((*first)["activity"], Json::array({ "Desktop local state initialized" }));
    EXPECT_EQ((*first)["gameInteractiveOverlay"]["id"], "game-interactive-main");
    EXPECT_EQ(*load(), *first);
    EXPECT_FALSE(*store::kv_get(store(), "app_state", "default"));
}

TEST_F(StoredDocumentsTest, SessionIdsAreKeysAsGiven)
{
    ASSERT_TRUE(store_app_state(store(), "My Session", Json { { "n", 1 } }));
    EXPECT_EQ(*load("My Session"), (Json { { "n", 1 } }));
    EXPECT_EQ(*load("my session"), default_app_state());
    ASSERT_TRUE(store_app_state(store(), "", Json { { "n", 2 } }));
    EXPECT_EQ(*load(""), (Json { { "n", 2 } }));
    EXPECT_EQ(*load(), default_app_state());
}

TEST_F(StoredDocumentsTest, LegacyFileNamesFollowTheSanitisedSessionId)
{
    EXPECT_EQ(legacy_state_file("/d", "default"), fs::path("/d/state/vanto-state.json"));
    EXPECT_EQ(legacy_state_file("/d", ""), fs::path("/d/state/sessions/default.json"));
    EXPECT_EQ(legacy_state_file("/d", " Big Show!! "), fs::path("/d/state/sessions/big-show.json"));
    EXPECT_EQ(legacy_state_file("/d", "../../secret"), fs::path("/d/state/sessions/secret.json"));
}

TEST_F(StoredDocumentsTest, ALegacyDocumentIsImportedOnceAndItsFileRemoved)
{
    auto legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, "  {\"imported\": true}\n");
    EXPECT_EQ(*load(), (Json { { "imported", true } }));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(**store::kv_get(store(), "app_state", "default"), (Json { { "imported", true } }));
    EXPECT_EQ(*load(), (Json { { "imported", true } }));

    auto session_file = data_dir() / "state" / "sessions" / "stage-2.json";
    write_file(session_file, "[1,2]");
    EXPECT_EQ(*load("Stage 2"), Json::array({ 1, 2 }));
}

TEST_F(StoredDocumentsTest, AnUnreadableLegacyDocumentFailsAndStaysInPlace)
{
    auto legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, "{\"broken\": ");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = load();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().text().find(" at line "), std::string::npos) << result.error().text();
        EXPECT_TRUE(fs::exists(legacy));
    }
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
    EXPECT_TRUE(fs::is_symlink(legacy));
    EXPECT_TRUE(fs::is_symlink(data_dir() / "state" / "sessions"));
    EXPECT_TRUE(fs::exists(outside / "vanto-state.json"));
    EXPECT_TRUE(fs::exists(outside / "stage.json"));
    EXPECT_FALSE(*store::kv_get(store(), "app_state", "default"));
}

TEST_F(StoredDocumentsTest, SavingNullStoresNull)
{
    EXPECT_EQ(*store_app_state(store(), std::nullopt, nullptr), Json(nullptr));
    EXPECT_EQ(*load(), Json(nullptr));
}

TEST_F(StoredDocumentsTest, ADocumentSealedUnderAReplacedKeyCountsAsMissing)
{
    put_under_foreign_key("app_state", "default", Json { { "old", true } });
    EXPECT_EQ(*load(), default_app_state());
}

TEST_F(StoredDocumentsTest, AFailedDatabaseReadIsAnErrorNotTheDefaultDocument)
{
    ASSERT_TRUE(store_app_state(store(), std::nullopt, Json { { "real", true } }));
    break_database_lock();
    auto result = load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Database lock failed.");
}

}
