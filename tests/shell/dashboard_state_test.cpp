/*
 * Checks how a session's dashboard document is loaded, changed and taken over from a legacy file.
 * A load prefers the stored entry, then the legacy file, then the default, while an entry that is
 * stored but damaged is an error. A change lays its fields over what the session has and stores
 * the result. Imports finish apart from the load that starts them, so tests call wait_for_imports
 * before they look at the legacy file or the imported entry.
 */
#include "stored_documents_fixture.hpp"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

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
    // The first load stored nothing, so this one builds the default again and must arrive at an
    // equal document.
    EXPECT_EQ(*load(), *first);
    EXPECT_FALSE(*store::kv_get(store(), "app_state", "default"));
}

TEST_F(StoredDocumentsTest, SessionIdsAreKeysAsGiven)
{
    ASSERT_TRUE(store_app_state(store(), "My Session", Json { { "n", 1 } }));
    EXPECT_EQ(*load("My Session"), (Json { { "n", 1 } }));
    // The id is the key exactly as given: another case is another session, and below, "" is
    // separate from a missing id, which means "default".
    EXPECT_EQ(*load("my session"), default_app_state());
    ASSERT_TRUE(store_app_state(store(), "", Json { { "n", 2 } }));
    EXPECT_EQ(*load(""), (Json { { "n", 2 } }));
    EXPECT_EQ(*load(), default_app_state());
}

TEST_F(StoredDocumentsTest, LegacyFileNamesFollowTheSanitisedSessionId)
{
    EXPECT_EQ(legacy_state_file("/d", "default"), fs::path("/d/state/vanto-state.json"));
    // An empty id becomes default.json inside the sessions folder, apart from the file that
    // belongs to the session "default".
    EXPECT_EQ(legacy_state_file("/d", ""), fs::path("/d/state/sessions/default.json"));
    EXPECT_EQ(legacy_state_file("/d", " Big Show!! "), fs::path("/d/state/sessions/big-show.json"));
    // Sanitising drops the dots and slashes, so the name cannot climb out of the folder.
    EXPECT_EQ(legacy_state_file("/d", "../../secret"), fs::path("/d/state/sessions/secret.json"));
}

TEST_F(StoredDocumentsTest, ALegacyDocumentIsImportedOnceAndItsFileRemoved)
{
    auto legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, "  {\"imported\": true}\n");
    EXPECT_EQ(*load(), (Json { { "imported", true } }));
    // The load answers before the import has to be done. Without this wait the checks on the file
    // and the entry would race with it.
    wait_for_imports();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(**store::kv_get(store(), "app_state", "default"), (Json { { "imported", true } }));
    EXPECT_EQ(*load(), (Json { { "imported", true } }));

    auto session_file = data_dir() / "state" / "sessions" / "stage-2.json";
    write_file(session_file, "[1,2]");
    // Only the answer is checked here, so no wait is needed.
    EXPECT_EQ(*load("Stage 2"), Json::array({ 1, 2 }));
}

TEST_F(StoredDocumentsTest, AnUnreadableLegacyDocumentFailsAndStaysInPlace)
{
    auto legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, "{\"broken\": ");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = load();
        ASSERT_FALSE(result);
        // The caller gets one fixed text whatever the parser found, and the reason Unstorable
        // marks a document that no change may be stored over.
        EXPECT_EQ(result.error().text(), STORED_DOCUMENT_UNREADABLE);
        EXPECT_TRUE(result.error().is(AppError::Reason::Unstorable));
        EXPECT_TRUE(fs::exists(legacy));
    }
    // This turns folder.json into a directory: something is there, but it does not read, so the
    // load must fail and not fall back to the default.
    write_file(data_dir() / "state" / "sessions" / "folder.json" / "inner", "x");
    EXPECT_FALSE(load("folder"));
}

// The ways a legacy path can be occupied. In the last one the file's own name is ordinary and the
// link is the folder above it.
enum class LegacyPlacing { OwnFile, SymbolicLink, SecondName, LinkedSessionsFolder };

// Only a file that is the data folder's own is imported (and removed). A link at the file's name,
// a second name of a file elsewhere (a hard link) or a link in place of the sessions folder could
// lead outside the data folder: each is skipped like a missing file, and kept.
TEST_F(StoredDocumentsTest, OnlyALegacyFileOfTheDataFoldersOwnIsImported)
{
    struct Case {
        char const* name;
        LegacyPlacing placing;
        std::optional<std::string> session;
    };
    std::vector<Case> const cases {
        { "a file of its own", LegacyPlacing::OwnFile, std::nullopt },
        { "a symbolic link to a file outside", LegacyPlacing::SymbolicLink, std::nullopt },
        { "a second name of a file outside", LegacyPlacing::SecondName, std::nullopt },
        { "a link in place of the sessions folder", LegacyPlacing::LinkedSessionsFolder, "stage" },
    };
    // Beside the data folder and so not part of it, yet close by, since a hard link cannot cross
    // file systems.
    auto const outside = data_dir().parent_path() / "outside";
    auto const legacy = data_dir() / "state" / "vanto-state.json";
    Json const document { { "outside", true } };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // The outside file bears the name the loader looks for, so a loader that followed the link
        // would find a readable document and the test would notice.
        auto const outside_file = outside / (row.session ? "stage.json" : "vanto-state.json");
        write_file(outside_file, document.dump());
        fs::create_directories(data_dir() / "state");
        // The path to inspect and clear afterwards: the legacy file, or the sessions link in the
        // last row.
        fs::path placed = legacy;
        switch (row.placing) {
        case LegacyPlacing::OwnFile:
            fs::copy_file(outside_file, legacy);
            break;
        case LegacyPlacing::SymbolicLink:
            fs::create_symlink(outside_file, legacy);
            break;
        case LegacyPlacing::SecondName:
            fs::create_hard_link(outside_file, legacy);
            break;
        case LegacyPlacing::LinkedSessionsFolder:
            placed = data_dir() / "state" / "sessions";
            fs::create_directory_symlink(outside, placed);
            break;
        }
        auto const session = row.session.value_or("default");

        auto loaded = load(row.session);
        ASSERT_TRUE(loaded) << loaded.error().text();
        wait_for_imports();
        // Read directly from the store, because a load would answer the default for a missing
        // entry and hide whether anything was imported.
        auto stored = store::kv_get(store(), "app_state", session);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(fs::exists(outside_file));
        if (row.placing == LegacyPlacing::OwnFile) {
            EXPECT_EQ(*loaded, document);
            EXPECT_EQ(*stored, document);
            // symlink_status does not follow links, so this asks about the name itself and not
            // about what it leads to.
            EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
        } else {
            EXPECT_EQ(*loaded, default_app_state());
            EXPECT_FALSE(*stored);
            EXPECT_TRUE(fs::exists(fs::symlink_status(placed)));
            // Removes the link or second name and leaves the outside file. The next row places its
            // own at the same path, which fails if the name is taken. In the first row the import
            // has already cleared it.
            fs::remove(placed);
        }
        // A leftover entry would answer the next row's load before the legacy path was looked at.
        // Deleting must also succeed where nothing was stored.
        ASSERT_TRUE(store::kv_delete(store(), "app_state", session));
    }
}

TEST_F(StoredDocumentsTest, SavingNullStoresNull)
{
    EXPECT_EQ(*store_app_state(store(), std::nullopt, nullptr), Json(nullptr));
    // Null counts as a stored document; only an absent entry gives the default.
    EXPECT_EQ(*load(), Json(nullptr));
}

// What a replaced local key leaves: the document reads as what the session has while nothing is
// stored, and a change of the user's replaces it, starting from that.
TEST_F(StoredDocumentsTest, ADocumentSealedUnderAReplacedKeyCountsAsMissing)
{
    put_under_foreign_key("app_state", "default", Json { { "old", true } });
    EXPECT_EQ(*load(), default_app_state());

    auto const legacy = data_dir() / "state" / "vanto-state.json";
    write_file(legacy, R"({"older":true})");
    EXPECT_EQ(*load(), (Json { { "older", true } }));
    wait_for_imports();
    // Not imported over the entry: nothing the program writes on its own replaces it.
    EXPECT_TRUE(fs::exists(legacy));
    // Not dereferenced, unlike the checks for an absent entry: the read itself fails because the
    // entry under the foreign key still stands.
    EXPECT_FALSE(store::kv_get(store(), "app_state", "default"));

    auto stored = change(std::nullopt, Json { { "title", "new" } });
    ASSERT_TRUE(stored) << stored.error().text();
    wait_for_imports();
    // The change started from the legacy document, so "older" is kept beside "title". With its
    // content now stored, the legacy file can go.
    EXPECT_EQ(*load(), (Json { { "older", true }, { "title", "new" } }));
    EXPECT_FALSE(fs::exists(legacy));
}

// Gives an empty string when the log does not exist yet.
std::string log_text(fs::path const& data_dir)
{
    std::ifstream file(data_dir / "overlay-server.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The part must not be empty, as that would match at every position.
std::size_t occurrences(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A document that is stored but does not read is never answered as the default, which the page's
// next change would be stored over, and no change is stored over it: the log says which and why.
TEST_F(StoredDocumentsTest, AStoredDocumentThatDoesNotReadIsAnErrorAndNothingIsStoredOverIt)
{
    // put plants the damaged entry; why is the piece of the cause that the log must contain.
    struct Case {
        char const* name;
        std::function<void(store::StoreRef)> put;
        char const* why;
    };
    std::vector<Case> const cases {
        { "larger than a read takes",
            [](store::StoreRef store) {
                // The value alone is 16777216 characters, and the 10 around it push the text over
                // the limit.
                auto text = R"({"big":")" + std::string(16 * 1024 * 1024, 'x') + R"("})";
                ASSERT_TRUE(store::kv_put_json_text(store, "app_state", "default", text));
            },
            "exceeds the limit of 16777216 bytes" },
        { "not JSON",
            [](store::StoreRef store) {
                // Storing raw text gets past the JSON type, which could not hold a broken
                // document.
                ASSERT_TRUE(store::kv_put_json_text(store, "app_state", "default", "{\"a\":"));
            },
            "at line" },
        { "cut short",
            [](store::StoreRef store) {
                // Three bytes put in place of a sealed payload, so the failure comes on opening
                // it, before there is any JSON to parse.
                ASSERT_TRUE(store::kv_put_sealed(store, "app_state", "default", store::ByteString { 1, 2, 3 }));
            },
            "Encrypted payload is invalid." },
    };
    auto const legacy = data_dir() / "state" / "vanto-state.json";
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        row.put(store());
        // A readable legacy file lies ready, so a load that wrongly fell back on it would succeed
        // and fail the test.
        write_file(legacy, R"({"older":true})");
        // The sealed bytes are compared later, which shows the entry was not touched even though
        // it cannot be read.
        auto const sealed = store::kv_get_sealed(store(), "app_state", "default");
        ASSERT_TRUE(sealed && *sealed);

        for (int read = 0; read < 2; ++read) {
            auto loaded = harness.state()->load_dashboard(std::nullopt);
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().text(), STORED_DOCUMENT_UNREADABLE);
        }
        // A change answers as the read does.
        auto changed = change(std::nullopt, Json { { "title", "new" } });
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().text(), STORED_DOCUMENT_UNREADABLE);
        EXPECT_TRUE(changed.error().is(AppError::Reason::Unstorable));

        EXPECT_EQ(store::kv_get_sealed(store(), "app_state", "default").value(), *sealed);
        EXPECT_TRUE(fs::exists(legacy));
        // Named once, however often it is read.
        auto const log = log_text(data_dir());
        EXPECT_EQ(occurrences(log, R"(document of session "default" is stored but does not read)"), 1u) << log;
        EXPECT_NE(log.find(row.why), std::string::npos) << log;
        // The next row counts its own lines, so the log starts afresh.
        fs::remove(data_dir() / "overlay-server.log");
    }

    // A whole document replaces it.
    ASSERT_TRUE(harness.state()->store_dashboard(std::nullopt, Json { { "whole", true } }));
    EXPECT_EQ(*harness.state()->load_dashboard(std::nullopt), (Json { { "whole", true } }));
}

// The one answer for a session with nothing stored, the load's and the keeper's alike: a legacy
// file that is there but does not read is an error, so that no change lands on the default.
TEST_F(StoredDocumentsTest, WhatASessionHasWhileNothingIsStored)
{
    auto const session_file = data_dir() / "state" / "sessions" / "stage.json";
    store::LogSink const no_log;
    EXPECT_EQ(*app_state_when_nothing_stored(data_dir(), "stage", no_log), default_app_state());
    write_file(session_file, R"({"older":true})");
    EXPECT_EQ(*app_state_when_nothing_stored(data_dir(), "stage", no_log), (Json { { "older", true } }));
    // Asking only reads: the file stays and nothing is imported.
    EXPECT_TRUE(fs::exists(session_file));

    write_file(session_file, R"({"older":)");
    EXPECT_FALSE(app_state_when_nothing_stored(data_dir(), "stage", no_log));
    auto refused = change("stage", Json { { "title", "new" } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), STORED_DOCUMENT_UNREADABLE);
    // The refused change must leave no entry behind, or the next load would answer from it and
    // pass over the file.
    EXPECT_FALSE(*store::kv_get(store(), "app_state", "stage"));
    EXPECT_TRUE(fs::exists(session_file));

    // Mended, the file is read again, and the session's changes are taken once more.
    write_file(session_file, R"({"older":true})");
    ASSERT_TRUE(load("stage"));
    auto stored = change("stage", Json { { "title", "new" } });
    ASSERT_TRUE(stored) << stored.error().text();
    wait_for_imports();
    // The entry holds both the file's field and the changed one, so neither the import nor the
    // change overwrote the other.
    EXPECT_EQ(**store::kv_get(store(), "app_state", "stage"), (Json { { "older", true }, { "title", "new" } }));
    EXPECT_FALSE(fs::exists(session_file));
}

TEST_F(StoredDocumentsTest, AFailedDatabaseReadIsAnErrorNotTheDefaultDocument)
{
    // Stored before the lock breaks, so that a default answer would clearly be wrong.
    ASSERT_TRUE(store_app_state(store(), std::nullopt, Json { { "real", true } }));
    break_database_lock();
    auto result = load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Database lock failed.");
}

}
