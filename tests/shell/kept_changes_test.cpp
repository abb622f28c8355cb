// The keeper of the dashboard changes the pages hand over, on a real database in a temporary
// folder; "held" is another connection to the file with an open write transaction, as a
// database browser keeps one.
#include "shell/dashboard_state.hpp"
#include "shell/kept_changes.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "support/temp_dir.hpp"
#include "support/write_hold.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vanto;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using test_support::WriteHold;

// Tries follow closely, so that a test waits for a store no longer than it must; a change is
// answered as kept after a short wait, which under a hold it always is.
constexpr KeptChangesTiming QUICK { .answer_within = 200ms, .retry_every = 20ms, .busy_wait = 20ms };
// For a test that expects the answer "stored": the database is free, so the answer comes as
// soon as the store is done, however loaded the machine.
constexpr KeptChangesTiming PATIENT { .answer_within = 30s, .retry_every = 20ms, .busy_wait = 20ms };

StateChange change(std::string session, std::string page, std::int64_t seq, char const* patch)
{
    return StateChange { std::move(session), std::move(page), seq, Json::parse(patch) };
}

class KeptChangesTest : public ::testing::Test {
protected:
    KeptChangesTest() { open(); }

    void open()
    {
        reads.reset();
        db.reset();
        auto opened = store::open_database(data_dir / "vanto.db");
        if (!opened)
            throw std::runtime_error(opened.error().text());
        db = std::make_unique<Guarded<store::Database>>(
            std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
        reads = store::guarded_reader_beside(*db);
    }

    store::StoreRef store() { return { .db = *db, .cipher = cipher, .clock = *clock, .log = log }; }
    store::StoreRef read_store() { return { .db = *reads, .cipher = cipher, .clock = *clock, .log = log }; }

    std::unique_ptr<KeptChanges> start_keeper(KeptChangesTiming timing = QUICK)
    {
        auto keeper = std::make_unique<KeptChanges>(store(), data_dir, timing);
        keeper->start();
        return keeper;
    }

    // What a reader of the session's document gets.
    Json read(KeptChanges& keeper, std::string const& session = "default")
    {
        auto document = keeper.read(session, [&] { return load_app_state(read_store(), store(), data_dir, session); });
        EXPECT_TRUE(document) << document.error().text();
        return document ? *document : Json();
    }

    // The session's document as the database holds it, or null.
    Json stored(std::string const& session = "default")
    {
        auto entry = store::kv_get(read_store(), APP_STATE_NAMESPACE, session);
        return entry && *entry ? **entry : Json();
    }

    bool wait_until_none_kept(KeptChanges& keeper, std::chrono::seconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (keeper.kept_total() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::string journal_text() const
    {
        std::ifstream file(data_dir / STATE_JOURNAL_FILE, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::vector<std::string> log_lines()
    {
        std::lock_guard lock(log_mutex);
        return lines;
    }

    test_support::TempDir folder;
    fs::path data_dir = folder.path();
    store::PayloadCipher cipher { [] {
        store::LocalKey key {};
        key.fill(7);
        return key;
    }() };
    std::shared_ptr<Clock const> clock = system_clock();
    std::mutex log_mutex;
    std::vector<std::string> lines;
    store::LogSink log = [this](std::string const& line) {
        std::lock_guard lock(log_mutex);
        lines.push_back(line);
    };
    std::unique_ptr<Guarded<store::Database>> db;
    std::unique_ptr<Guarded<store::Database>> reads;
};

TEST_F(KeptChangesTest, ATakenChangeIsStoredOnTheStoredDocumentAndTheJournalEmptied)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "old" }, { "sound", "a.mp3" } }));
    auto keeper = start_keeper(PATIENT);
    auto taken = keeper->take(change("default", "page-a", 1, R"({"title":"new"})"));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, ChangeTaken::Stored);
    EXPECT_EQ(stored(), (Json { { "title", "new" }, { "sound", "a.mp3" } }));
    EXPECT_EQ(keeper->kept_total(), 0u);
    EXPECT_EQ(journal_text(), "");
}

// A session that was never stored starts from the document every load answers.
TEST_F(KeptChangesTest, AChangeOfASessionWithoutADocumentStartsFromTheDefault)
{
    auto keeper = start_keeper(PATIENT);
    ASSERT_EQ(keeper->take(change("fresh", "page-a", 1, R"({"tiktok":{"username":"budi"}})")), ChangeTaken::Stored);
    auto expected = default_app_state();
    expected["tiktok"]["username"] = "budi";
    EXPECT_EQ(stored("fresh"), expected);
}

TEST_F(KeptChangesTest, TwoPagesChangingTwoFieldsBothKeepTheirChange)
{
    ASSERT_TRUE(store_app_state(store(), "default",
        Json::parse(R"({"alerts":[{"id":"follow","sound":"old.mp3"},{"id":"gift","text":"old"}],"title":"t"})")));
    auto keeper = start_keeper(PATIENT);
    ASSERT_TRUE(
        keeper->take(change("default", "desktop", 1, R"({"alerts":{"$byId":{"follow":{"sound":"new.mp3"}}}})")));
    ASSERT_TRUE(keeper->take(change("default", "tab", 1, R"({"alerts":{"$byId":{"gift":{"text":"new"}}}})")));
    ASSERT_TRUE(keeper->take(change("default", "tab", 2, R"({"title":"from the tab"})")));
    EXPECT_EQ(stored(),
        Json::parse(
            R"({"alerts":[{"id":"follow","sound":"new.mp3"},{"id":"gift","text":"new"}],"title":"from the tab"})"));
}

// One page's changes land in the order it made them: a change numbered at or below the last one
// taken from that page is refused, and refuses nothing of another page.
TEST_F(KeptChangesTest, APageChangeOlderThanItsLastIsRefusedAndOnlyThatPageIsConcerned)
{
    auto keeper = start_keeper(PATIENT);
    struct Step {
        char const* page;
        std::int64_t seq;
        char const* title;
        bool taken;
    };
    Step const steps[] = {
        { "a", 5, "a5", true },
        { "a", 3, "a3", false },
        { "a", 5, "a5 again", false },
        { "b", 1, "b1", true },
        // A page far ahead, or at the largest number a page may give, blocks no other page.
        { "c", MAX_CHANGE_SEQ, "c-max", true },
        { "a", 6, "a6", true },
        { "b", 2, "b2", true },
        { "c", MAX_CHANGE_SEQ, "c-max again", false },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.title);
        auto patch = Json { { "title", step.title } };
        auto taken = keeper->take(StateChange { "default", step.page, step.seq, patch });
        if (step.taken) {
            ASSERT_TRUE(taken) << taken.error().text();
            EXPECT_EQ(stored().value("title", ""), step.title);
        } else {
            ASSERT_FALSE(taken);
            EXPECT_TRUE(taken.error().is(AppError::Reason::Superseded));
            EXPECT_EQ(taken.error().text(), APP_STATE_SUPERSEDED);
        }
    }
    EXPECT_EQ(stored().value("title", ""), "b2");
}

// Whatever a whole document carries (a "revision" beyond 2^53, one far in the future), the
// pages' later changes are taken and stored, and so is the next whole document.
TEST_F(KeptChangesTest, NoWholeDocumentCanRefuseLaterSaves)
{
    auto keeper = start_keeper(PATIENT);
    auto put = [&](char const* document) {
        return keeper->replace("default", [&] { return store_app_state(store(), "default", Json::parse(document)); });
    };
    ASSERT_TRUE(put(R"({"revision":9007199254740993,"title":"foreign"})"));
    ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"typed"})")), ChangeTaken::Stored);
    EXPECT_EQ(stored().value("title", ""), "typed");
    ASSERT_TRUE(put(R"({"revision":1,"title":"whole"})"));
    EXPECT_EQ(stored(), (Json { { "revision", 1 }, { "title", "whole" } }));
}

TEST_F(KeptChangesTest, ChangesAreCheckedAsThePagesSendThem)
{
    struct Case {
        char const* body;
        char const* error;
    };
    Case const cases[] = {
        { R"({"seq":1,"patch":{}})", CHANGE_INVALID_PAGE },
        { R"({"page":"","seq":1,"patch":{}})", CHANGE_INVALID_PAGE },
        { R"({"page":"a b","seq":1,"patch":{}})", CHANGE_INVALID_PAGE },
        { R"({"page":"ab/c","seq":1,"patch":{}})", CHANGE_INVALID_PAGE },
        { R"({"page":7,"seq":1,"patch":{}})", CHANGE_INVALID_PAGE },
        { R"({"page":"p","patch":{}})", CHANGE_INVALID_SEQ },
        { R"({"page":"p","seq":0,"patch":{}})", CHANGE_INVALID_SEQ },
        { R"({"page":"p","seq":-3,"patch":{}})", CHANGE_INVALID_SEQ },
        { R"({"page":"p","seq":1.5,"patch":{}})", CHANGE_INVALID_SEQ },
        { R"({"page":"p","seq":"1","patch":{}})", CHANGE_INVALID_SEQ },
        { R"({"page":"p","seq":9007199254740992,"patch":{}})", CHANGE_INVALID_SEQ },
        { R"({"page":"p","seq":1})", CHANGE_INVALID_PATCH },
        { R"({"page":"p","seq":1,"patch":[1]})", CHANGE_INVALID_PATCH },
        { R"({"page":"p","seq":1,"patch":null})", CHANGE_INVALID_PATCH },
    };
    for (auto const& [body, error] : cases) {
        SCOPED_TRACE(body);
        auto read = read_state_change("default", Json::parse(body));
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().is(AppError::Reason::Malformed));
        EXPECT_EQ(read.error().text(), error);
    }
    auto read = read_state_change("s",
        Json { { "page", "Ab_9-" + std::string(59, 'z') }, { "seq", MAX_CHANGE_SEQ }, { "patch", Json::object() } });
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->session, "s");
    EXPECT_EQ(read->seq, MAX_CHANGE_SEQ);
    EXPECT_FALSE(
        read_state_change("s", Json { { "page", std::string(65, 'x') }, { "seq", 1 }, { "patch", Json::object() } }));
}

TEST_F(KeptChangesTest, AChangeTakenWhileTheDatabaseIsHeldIsKeptShownAndStoredOnceItFrees)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "old" }, { "other", 1 } }));
    auto keeper = start_keeper();
    WriteHold hold(data_dir / "vanto.db");
    auto taken = keeper->take(change("default", "page", 1, R"({"title":"E1"})"));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, ChangeTaken::Kept);
    EXPECT_EQ(keeper->kept("default"), 1u);
    EXPECT_EQ(keeper->kept("other session"), 0u);
    // The journal holds it before the answer; a reload shows it; the database does not have it.
    EXPECT_NE(journal_text().find(R"("patch":{"title":"E1"})"), std::string::npos) << journal_text();
    EXPECT_EQ(read(*keeper), (Json { { "title", "E1" }, { "other", 1 } }));
    EXPECT_EQ(stored().value("title", ""), "old");
    EXPECT_EQ(read(*keeper, "other session"), default_app_state());

    hold.release();
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored(), (Json { { "title", "E1" }, { "other", 1 } }));
    EXPECT_EQ(journal_text(), "");
    EXPECT_EQ(read(*keeper), (Json { { "title", "E1" }, { "other", 1 } }));
}

// The stored document of another writer (a whole document that landed meanwhile) is the one the
// kept changes are applied to, so that they take away nothing it changed.
TEST_F(KeptChangesTest, KeptChangesApplyToWhatIsStoredWhenTheyAreStored)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "a", 1 }, { "b", 1 } }));
    auto keeper = start_keeper();
    {
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"a":2})")), ChangeTaken::Kept);
        ASSERT_EQ(keeper->take(change("default", "page", 2, R"({"a":3})")), ChangeTaken::Kept);
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored(), (Json { { "a", 3 }, { "b", 1 } }));
}

// A whole document stored after a change was kept replaces what the change did: the change is
// dropped, never stored over the newer document afterwards.
TEST_F(KeptChangesTest, AWholeDocumentDropsTheSessionsChangesKeptBeforeIt)
{
    auto keeper = start_keeper();
    {
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("s1", "page", 1, R"({"title":"kept"})")), ChangeTaken::Kept);
        ASSERT_EQ(keeper->take(change("s2", "page", 2, R"({"title":"other session"})")), ChangeTaken::Kept);
    }
    // Whatever the thread stored meanwhile, the whole document comes last for s1.
    ASSERT_TRUE(keeper->replace("s1", [&] { return store_app_state(store(), "s1", Json { { "title", "whole" } }); }));
    EXPECT_EQ(keeper->kept("s1"), 0u);
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored("s1"), (Json { { "title", "whole" } }));
    EXPECT_EQ(stored("s2").value("title", ""), "other session");
}

// A quit while the database is held leaves the change in the journal; the next start stores it
// before anything reads the document.
TEST_F(KeptChangesTest, AChangeKeptAtQuitIsStoredByTheNextStartBeforeTheFirstRead)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "old" } }));
    {
        auto keeper = start_keeper();
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"typed before quit"})")), ChangeTaken::Kept);
        EXPECT_FALSE(keeper->wait_until_stored(50ms));
        keeper->stop();
    }
    EXPECT_EQ(stored().value("title", ""), "old");
    EXPECT_NE(journal_text().find("typed before quit"), std::string::npos);

    open();
    auto keeper = std::make_unique<KeptChanges>(store(), data_dir, QUICK);
    keeper->start();
    EXPECT_EQ(stored().value("title", ""), "typed before quit");
    EXPECT_EQ(keeper->kept_total(), 0u);
    EXPECT_EQ(journal_text(), "");
}

// A start while the database is still held keeps the journal's changes, shows them to the
// readers and stores them once it frees.
TEST_F(KeptChangesTest, AStartWhileTheDatabaseIsHeldKeepsTheJournalsChangesUntilItFrees)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "old" } }));
    WriteHold hold(data_dir / "vanto.db");
    {
        auto keeper = start_keeper();
        ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"E1"})")), ChangeTaken::Kept);
    }
    auto keeper = start_keeper();
    EXPECT_EQ(keeper->kept("default"), 1u);
    EXPECT_EQ(read(*keeper).value("title", ""), "E1");
    // The page's numbering is remembered across the start.
    auto again = keeper->take(change("default", "page", 1, R"({"title":"stale"})"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(AppError::Reason::Superseded));

    hold.release();
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored().value("title", ""), "E1");
}

TEST_F(KeptChangesTest, ATornJournalLineIsSkippedWithALineInTheLog)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "a", 0 }, { "b", 0 } }));
    {
        std::ofstream journal(data_dir / STATE_JOURNAL_FILE, std::ios::binary);
        journal << R"({"sid":"default","page":"p","seq":1,"patch":{"a":1}})" << '\n'
                << R"({"sid":"default","page":"p","seq":2,"pat)" << '\n'
                << R"({"sid":"default","page":"p","seq":3,"patch":{"b":3}})" << '\n'
                << R"({"sid":"default","page":"p","seq":4,"patch":{"a":4)";
    }
    auto keeper = start_keeper();
    EXPECT_EQ(stored(), (Json { { "a", 1 }, { "b", 3 } }));
    EXPECT_EQ(journal_text(), "");
    auto logged = log_lines();
    EXPECT_EQ(std::ranges::count(logged, "state journal: line 2 does not read and is skipped"), 1) << logged.size();
    EXPECT_EQ(std::ranges::count(logged, "state journal: line 4 does not read and is skipped"), 1);
}

// A torn end left while the database is held goes from the journal at once: the next change is
// appended as a line of its own and both kept changes are stored later.
TEST_F(KeptChangesTest, ATornEndIsRemovedBeforeTheNextChangeIsAppended)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json::object()));
    WriteHold hold(data_dir / "vanto.db");
    {
        std::ofstream journal(data_dir / STATE_JOURNAL_FILE, std::ios::binary);
        journal << R"({"sid":"default","page":"p","seq":1,"patch":{"a":1}})" << '\n' << R"({"sid":"def)";
    }
    auto keeper = start_keeper();
    ASSERT_EQ(keeper->take(change("default", "q", 1, R"({"b":2})")), ChangeTaken::Kept);
    EXPECT_EQ(journal_text(),
        std::string(R"({"page":"p","patch":{"a":1},"seq":1,"sid":"default"})") + "\n"
            + R"({"page":"q","patch":{"b":2},"seq":1,"sid":"default"})" + "\n");
    hold.release();
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored(), (Json { { "a", 1 }, { "b", 2 } }));
}

// A journal that cannot be written takes nothing: the change is refused, kept nowhere, and its
// page's number stays free for the same change sent again.
TEST_F(KeptChangesTest, AChangeTheJournalCannotHoldIsNotTaken)
{
    fs::create_directory(data_dir / STATE_JOURNAL_FILE);
    auto keeper = start_keeper(PATIENT);
    auto taken = keeper->take(change("default", "page", 1, R"({"title":"lost?"})"));
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.error().is(AppError::Reason::Malformed));
    EXPECT_FALSE(taken.error().is(AppError::Reason::Superseded));
    EXPECT_EQ(taken.error().text(), STATE_JOURNAL_UNWRITABLE);
    EXPECT_EQ(keeper->kept_total(), 0u);
    EXPECT_EQ(read(*keeper), default_app_state());

    fs::remove(data_dir / STATE_JOURNAL_FILE);
    ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"sent again"})")), ChangeTaken::Stored);
    EXPECT_EQ(stored().value("title", ""), "sent again");
}

TEST_F(KeptChangesTest, KeptChangesAreBounded)
{
    auto keeper = start_keeper();
    WriteHold hold(data_dir / "vanto.db");
    auto too_large = keeper->take(StateChange {
        "default", "page", 1, Json { { "text", std::string(MAX_STATE_CHANGE_BYTES + 70 * 1024, 'x') } } });
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(), CHANGE_TOO_LARGE);
    EXPECT_TRUE(too_large.error().is(AppError::Reason::Malformed));

    auto const piece = Json { { "text", std::string(MAX_STATE_CHANGE_BYTES, 'y') } };
    std::int64_t seq = 1;
    Result<ChangeTaken> taken;
    while ((taken = keeper->take(StateChange { "default", "page", seq, piece })))
        ++seq;
    EXPECT_EQ(taken.error().text(), CHANGES_KEPT_FULL);
    EXPECT_TRUE(taken.error().is(AppError::Reason::NoRoom));
    // Every whole change that fits was taken.
    EXPECT_EQ(seq - 1, 15);
    EXPECT_LE(fs::file_size(data_dir / STATE_JOURNAL_FILE), MAX_KEPT_CHANGE_BYTES);
}

}
