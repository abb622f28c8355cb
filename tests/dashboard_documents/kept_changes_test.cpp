// The keeper of the dashboard changes the pages hand over, on a real database in a temporary
// folder; "held" is another connection to the file with an open write transaction, as a
// database browser keeps one.
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/file_size_limit.hpp"
#include "support/session_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/write_hold.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vanto;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using test_support::FileSizeLimit;
using test_support::WriteHold;

// Tries follow closely, so that a test waits for a store no longer than it must; a change is
// answered as kept after a short wait, which under a hold it always is.
constexpr KeptChangesTiming QUICK { .answer_within = 200ms, .retry_every = 20ms, .busy_wait = 20ms };
// For a test that expects the answer "stored": the database is free, so the answer comes as
// soon as the store is done, however loaded the machine.
constexpr KeptChangesTiming PATIENT { .answer_within = 30s, .retry_every = 20ms, .busy_wait = 20ms };

// A document of `numbers` numbers written short (`1E14`): the program writes each of them as 18
// characters, so its compact text is more than three times as long as this one.
std::string short_numbers_document(std::size_t numbers)
{
    std::string text = R"({"n":[)";
    text.reserve(numbers * 5 + 16);
    for (std::size_t number = 0; number < numbers; ++number)
        text += number == 0 ? "1E14" : ",1E14";
    text += "]}";
    return text;
}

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
        auto keeper = std::make_unique<KeptChanges>(store(), read_store(), data_dir, timing);
        keeper->start();
        return keeper;
    }

    // What a reader of the session's document gets.
    Json read(KeptChanges& keeper, std::string const& session = "default")
    {
        auto document = keeper.read(session, [&] { return find_app_state(read_store(), data_dir, session); });
        EXPECT_TRUE(document) << document.error().text();
        return document ? *document : Json();
    }

    // The session's document as the database holds it, or null.
    Json stored(std::string const& session = "default")
    {
        auto entry = store::kv_get(read_store(), APP_STATE_NAMESPACE, session);
        return entry && *entry ? **entry : Json();
    }

    // Waits for the outcome a test checks, not for a step before it; the limit only ends a
    // test that would otherwise hang.
    static bool eventually(std::function<bool()> const& outcome, std::chrono::seconds limit = 30s)
    {
        return test_support::wait_until(outcome, limit);
    }

    bool wait_until_none_kept(KeptChanges& keeper, std::chrono::seconds limit = 30s)
    {
        return eventually([&] { return keeper.kept_total() == 0; }, limit);
    }

    // A change numbered `seq` of each of `pages` pages ("page-0" on) of the session "stage",
    // whose stored document does not read: taken while the database is held, then refused by
    // the try after the hold.
    void refuse_changes_of_pages(KeptChanges& keeper, int pages, std::int64_t seq)
    {
        ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", "{\"cut\":"));
        {
            WriteHold hold(data_dir / "vanto.db");
            for (int page = 0; page < pages; ++page) {
                ASSERT_EQ(keeper.take(change("stage", fmt::format("page-{}", page), seq, R"({"title":"lost"})")),
                    ChangeTaken::Kept);
            }
        }
        ASSERT_TRUE(wait_until_none_kept(keeper));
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
        return keeper->replace("default", [&](KeptChanges::ReplaceCommit const& commit) {
            return store_app_state(store(), "default", Json::parse(document), commit);
        });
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
    ASSERT_TRUE(keeper->replace("s1", [&](KeptChanges::ReplaceCommit const& commit) {
        return store_app_state(store(), "s1", Json { { "title", "whole" } }, commit);
    }));
    EXPECT_EQ(keeper->kept("s1"), 0u);
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored("s1"), (Json { { "title", "whole" } }));
    EXPECT_EQ(stored("s2").value("title", ""), "other session");
}

// A quit while the database is held leaves the change in the journal; the next start stores it
// before anything reads the document.
// A start does not wait for what the journal holds: its reads answer with it at once, and its
// thread stores it.
TEST_F(KeptChangesTest, AChangeKeptAtQuitIsReadAtOnceAfterTheNextStartAndStoredByIt)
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
    auto keeper = std::make_unique<KeptChanges>(store(), read_store(), data_dir, QUICK);
    keeper->start();
    EXPECT_EQ(read(*keeper).value("title", ""), "typed before quit");
    ASSERT_TRUE(keeper->wait_until_stored(30s));
    EXPECT_EQ(stored().value("title", ""), "typed before quit");
    EXPECT_EQ(keeper->kept_total(), 0u);
    EXPECT_EQ(journal_text(), "");
}

// A quit's wait has the thread try without its pause between tries: a database let go during the
// wait is found at once, not at the next try, which here would come long after the test.
TEST_F(KeptChangesTest, AQuitsWaitStoresWhatTheDatabaseLetsGoOfMeanwhile)
{
    auto keeper = start_keeper({ .answer_within = 200ms, .retry_every = std::chrono::hours(1), .busy_wait = 20ms });
    WriteHold hold(data_dir / "vanto.db");
    ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"at quit"})")), ChangeTaken::Kept);
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        hold.release();
    });
    EXPECT_TRUE(keeper->wait_until_stored(30s));
    release.join();
    EXPECT_EQ(stored().value("title", ""), "at quit");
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
    ASSERT_TRUE(keeper->wait_until_stored(30s));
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

// A journal that cannot be written takes nothing: the change is refused, kept nowhere, nothing of
// its line stays in the journal, and its page's number stays free for the same change sent again.
TEST_F(KeptChangesTest, AChangeTheJournalCannotHoldIsNotTaken)
{
    auto keeper = start_keeper(PATIENT);
    Result<ChangeTaken> taken;
    {
        // The journal may grow by 10 bytes: the line is cut short, as on a full disk.
        FileSizeLimit limit(10);
        taken = keeper->take(change("default", "page", 1, R"({"title":"lost?"})"));
    }
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.error().is(AppError::Reason::Malformed));
    EXPECT_FALSE(taken.error().is(AppError::Reason::Superseded));
    EXPECT_EQ(taken.error().text(), STATE_JOURNAL_UNWRITABLE);
    EXPECT_EQ(keeper->kept_total(), 0u);
    EXPECT_EQ(keeper->kept_cost(), 0u);
    EXPECT_EQ(journal_text(), "");
    EXPECT_EQ(read(*keeper), default_app_state());

    ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"sent again"})")), ChangeTaken::Stored);
    EXPECT_EQ(stored().value("title", ""), "sent again");
}

TEST_F(KeptChangesTest, KeptChangesAreBoundedByWhatTheyCost)
{
    auto keeper = start_keeper();
    WriteHold hold(data_dir / "vanto.db");
    // The limit counts the patch as the page wrote it: {"text":"…"} of exactly the limit is taken.
    auto const room = MAX_STATE_CHANGE_BYTES - std::string(R"({"text":""})").size();
    auto too_large
        = keeper->take(StateChange { "default", "page", 1, Json { { "text", std::string(room + 1, 'x') } } });
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(), CHANGE_TOO_LARGE);
    EXPECT_TRUE(too_large.error().is(AppError::Reason::Malformed));
    ASSERT_EQ(keeper->take(StateChange { "default", "page", 1, Json { { "text", std::string(room, 'x') } } }),
        ChangeTaken::Kept);

    auto const piece = Json { { "text", std::string(room, 'y') } };
    std::int64_t seq = 2;
    Result<ChangeTaken> taken;
    while ((taken = keeper->take(StateChange { "other", "page", seq, piece })))
        ++seq;
    EXPECT_EQ(taken.error().text(), CHANGES_KEPT_FULL);
    EXPECT_TRUE(taken.error().is(AppError::Reason::NoRoom));
    // Every whole change that fits was taken: fifteen in all, with the first, whose texts and
    // share of overhead add up to the bound.
    EXPECT_EQ(seq - 1, 15);
    EXPECT_LE(keeper->kept_cost(), MAX_KEPT_CHANGE_BYTES);
    EXPECT_GE(keeper->kept_cost(), 15 * MAX_STATE_CHANGE_BYTES);
    EXPECT_LE(fs::file_size(data_dir / STATE_JOURNAL_FILE), MAX_KEPT_CHANGE_BYTES);

    // What was refused is given back: a small change still fits once the first one is dropped.
    ASSERT_TRUE(keeper->replace("default", [](auto const&) { return Result<Json>(Json::object()); }));
    EXPECT_EQ(keeper->take(change("other", "small", 1, R"({"a":1})")), ChangeTaken::Kept);
}

// A change that would make the document larger than a read opens is refused before it is taken;
// the bound is the stored entry's size with the session's kept patches and this one.
TEST_F(KeptChangesTest, AChangeThatWouldMakeTheDocumentTooLargeIsRefused)
{
    auto const piece = std::string(MAX_STATE_CHANGE_BYTES - 100, 'z');
    // Random bytes do not shrink when the entry is sealed: the stored size is the document's.
    std::string big;
    for (std::size_t index = 0; big.size() < MAX_STORED_DOCUMENT_BYTES - 3 * piece.size() / 2; ++index)
        big += fmt::format("{:016x}", index * 0x9e3779b97f4a7c15ULL);
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "big", big } }));
    auto keeper = start_keeper();
    WriteHold hold(data_dir / "vanto.db");
    ASSERT_EQ(keeper->take(StateChange { "default", "page", 1, Json { { "a", piece } } }), ChangeTaken::Kept);
    auto refused = keeper->take(StateChange { "default", "page", 2, Json { { "b", piece } } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), CHANGE_DOCUMENT_TOO_LARGE);
    EXPECT_TRUE(refused.error().is(AppError::Reason::TooLarge));
    EXPECT_EQ(keeper->kept_total(), 1u);
    // Another session's document is not concerned.
    EXPECT_EQ(keeper->take(StateChange { "small", "page", 3, Json { { "b", piece } } }), ChangeTaken::Kept);
}

// A page whose number memory let go of (many other pages came since) still cannot bring an older
// value back: the keeper stores the pages' numbers with the changes and looks them up, also in a
// later run; a page whose change is still kept is never let go of.
TEST_F(KeptChangesTest, APageForgottenByMemoryStillRefusesItsOlderChanges)
{
    {
        auto keeper = start_keeper(PATIENT);
        ASSERT_EQ(keeper->take(change("default", "old-page", 5, R"({"title":"five"})")), ChangeTaken::Stored);
        for (std::size_t page = 0; page < REMEMBERED_PAGES + 10; ++page)
            ASSERT_TRUE(keeper->take(change("other", fmt::format("page-{}", page), 1, R"({"n":1})")));
        auto older = keeper->take(change("default", "old-page", 4, R"({"title":"four"})"));
        ASSERT_FALSE(older);
        EXPECT_TRUE(older.error().is(AppError::Reason::Superseded));
    }
    auto keeper = start_keeper(PATIENT);
    EXPECT_FALSE(keeper->take(change("default", "old-page", 5, R"({"title":"five again"})")));
    EXPECT_EQ(stored().value("title", ""), "five");
    EXPECT_EQ(keeper->take(change("default", "old-page", 6, R"({"title":"six"})")), ChangeTaken::Stored);

    // While the database is held nothing is stored, so a page with a kept change stays in memory.
    WriteHold hold(data_dir / "vanto.db");
    ASSERT_EQ(keeper->take(change("default", "kept-page", 9, R"({"title":"nine"})")), ChangeTaken::Kept);
    for (std::size_t page = 0; page < REMEMBERED_PAGES + 10; ++page)
        ASSERT_TRUE(keeper->take(change("other", fmt::format("held-{}", page), 1, R"({"n":2})")));
    auto older = keeper->take(change("default", "kept-page", 8, R"({"title":"eight"})"));
    ASSERT_FALSE(older);
    EXPECT_TRUE(older.error().is(AppError::Reason::Superseded));
}

// Whatever fails on the keeper's thread (here the callback after a store) is caught: the
// program goes on and the next change is stored as usual.
TEST_F(KeptChangesTest, AFailureOnTheKeepersThreadEndsNothing)
{
    auto keeper = std::make_unique<KeptChanges>(store(), read_store(), data_dir, PATIENT);
    std::atomic<int> calls { 0 };
    keeper->after_store([&] {
        if (calls++ == 0)
            throw std::runtime_error("the sweep could not be asked for");
    });
    keeper->start();
    ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"one"})")), ChangeTaken::Stored);
    ASSERT_EQ(keeper->take(change("default", "page", 2, R"({"title":"two"})")), ChangeTaken::Stored);
    EXPECT_EQ(stored().value("title", ""), "two");
    // The callback runs once the change is no longer kept, which a take may hear of first.
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; })) << calls.load();
    auto logged = log_lines();
    EXPECT_EQ(std::ranges::count(logged, "kept dashboard changes wait: the sweep could not be asked for"), 1);
}

// A kept change is answered as kept, and says whether it waits for another program that holds
// the database.
TEST_F(KeptChangesTest, AKeptChangeTellsWhetherTheDatabaseIsHeld)
{
    // Patient: a held change is answered as kept once its try fails, without waiting longer.
    auto keeper = start_keeper(PATIENT);
    ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"free"})")), ChangeTaken::Stored);
    EXPECT_FALSE(keeper->database_held());
    WriteHold hold(data_dir / "vanto.db");
    ASSERT_EQ(keeper->take(change("default", "page", 2, R"({"title":"held"})")), ChangeTaken::Kept);
    EXPECT_TRUE(keeper->database_held());
    hold.release();
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_FALSE(keeper->database_held());
}

// A whole document is stored without waiting for a try of the keeper's that waits for the held
// database, and a try that finds a whole document being stored leaves out what it replaces.
// The states are driven in order: the store of the document waits for the test's word.
TEST_F(KeptChangesTest, AWholeDocumentNeitherWaitsForTheKeeperNorLosesToIt)
{
    auto keeper = start_keeper({ .answer_within = 200ms, .retry_every = 20ms, .busy_wait = 60s });
    WriteHold hold(data_dir / "vanto.db");
    // The first try waits up to a minute for the database.
    ASSERT_EQ(keeper->take(change("s1", "page-1", 1, R"({"title":"kept 1"})")), ChangeTaken::Kept);
    ASSERT_EQ(keeper->take(change("s2", "page-2", 1, R"({"title":"kept 2"})")), ChangeTaken::Kept);

    std::promise<void> entered;
    std::promise<void> go;
    auto replaced = std::async(std::launch::async, [&] {
        return keeper->replace("s1", [&](auto const&) -> Result<Json> {
            entered.set_value();
            go.get_future().wait();
            return Json { { "title", "whole" } };
        });
    });
    // The replace reached its store while the keeper's try still waits for the database.
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

    hold.release();
    // The try stores s2's change, and not s1's, which the document being stored replaces.
    ASSERT_TRUE(eventually([&] { return keeper->kept("s2") == 0; }));
    EXPECT_EQ(stored("s2").value("title", ""), "kept 2");
    EXPECT_EQ(stored("s1"), Json());
    EXPECT_EQ(keeper->kept("s1"), 1u);

    go.set_value();
    ASSERT_TRUE(replaced.get());
    EXPECT_EQ(keeper->kept("s1"), 0u);
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored("s1"), Json());
}

// What may stand at the journal's name is never a trap: a FIFO does not hold the start, a link
// or a file with a second name is not read, and each (a folder too) is set aside under a name of
// its own, so that the next change is taken into a new journal.
TEST_F(KeptChangesTest, WhatIsNotAJournalOfItsOwnIsSetAsideAndSavingGoesOn)
{
    auto const line = std::string(R"({"sid":"default","page":"p","seq":1,"patch":{"title":"planted"}})") + "\n";
    struct Case {
        char const* name;
        std::function<void(fs::path const& journal, fs::path const& elsewhere)> plant;
    };
    Case const cases[] = {
        { "a FIFO", [](fs::path const& journal, fs::path const&) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); } },
        { "a symbolic link",
            [&](fs::path const& journal, fs::path const& elsewhere) {
                std::ofstream(elsewhere, std::ios::binary) << line;
                fs::create_symlink(elsewhere, journal);
            } },
        { "a file with a second name",
            [&](fs::path const& journal, fs::path const& elsewhere) {
                std::ofstream(elsewhere, std::ios::binary) << line;
                fs::create_hard_link(elsewhere, journal);
            } },
        { "a folder", [](fs::path const& journal, fs::path const&) { fs::create_directory(journal); } },
    };
    std::int64_t seq = 0;
    for (auto const& [name, plant] : cases) {
        SCOPED_TRACE(name);
        auto const journal = data_dir / STATE_JOURNAL_FILE;
        auto const elsewhere = folder.path() / "elsewhere";
        fs::remove_all(journal);
        fs::remove(elsewhere);
        plant(journal, elsewhere);
        {
            std::lock_guard lock(log_mutex);
            lines.clear();
        }
        auto keeper = start_keeper(PATIENT);
        EXPECT_EQ(read(*keeper).dump().find("planted"), std::string::npos);
        EXPECT_EQ(stored().dump().find("planted"), std::string::npos);
        ++seq;
        ASSERT_EQ(keeper->take(change("default", "page", seq, R"({"n":1})")), ChangeTaken::Stored);
        keeper.reset();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(journal)));
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(fs::file_size(elsewhere), line.size());
        }
        auto logged = log_lines();
        EXPECT_EQ(std::ranges::count_if(logged,
                      [](std::string const& logged_line) {
                          return logged_line.starts_with("state journal: ")
                              && logged_line.find("was set aside as") != std::string::npos;
                      }),
            1);
        std::size_t set_aside = 0;
        for (auto const& entry : fs::directory_iterator(data_dir)) {
            if (!entry.path().filename().string().starts_with("state-journal.set-aside."))
                continue;
            ++set_aside;
            fs::remove_all(entry.path());
        }
        EXPECT_EQ(set_aside, 1u);
    }
}

// A last line that lost its end is ended before anything is appended: the next change is a line
// of its own, and a later start takes both.
TEST_F(KeptChangesTest, ALastLineWithoutItsEndIsEndedBeforeTheNextChange)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json::object()));
    WriteHold hold(data_dir / "vanto.db");
    {
        std::ofstream journal(data_dir / STATE_JOURNAL_FILE, std::ios::binary);
        journal << R"({"page":"p","patch":{"a":1},"seq":1,"sid":"default"})";
    }
    {
        auto keeper = start_keeper();
        ASSERT_EQ(keeper->take(change("default", "q", 1, R"({"b":2})")), ChangeTaken::Kept);
    }
    EXPECT_EQ(journal_text(),
        std::string(R"({"page":"p","patch":{"a":1},"seq":1,"sid":"default"})") + "\n"
            + R"({"page":"q","patch":{"b":2},"seq":1,"sid":"default"})" + "\n");
    hold.release();
    auto keeper = start_keeper();
    ASSERT_TRUE(keeper->wait_until_stored(30s));
    EXPECT_EQ(stored(), (Json { { "a", 1 }, { "b", 2 } }));
}

// A line longer than any change is skipped without being held whole; the lines around it are
// taken.
TEST_F(KeptChangesTest, AJournalLineLongerThanAnyChangeIsSkipped)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json::object()));
    {
        std::ofstream journal(data_dir / STATE_JOURNAL_FILE, std::ios::binary);
        journal << R"({"page":"p","patch":{"a":1},"seq":1,"sid":"default"})" << '\n'
                << R"({"page":"p","patch":{"x":")" << std::string(MAX_STATE_CHANGE_BYTES + 128 * 1024, 'x')
                << R"("},"seq":2,"sid":"default"})" << '\n'
                << R"({"page":"p","patch":{"b":3},"seq":3,"sid":"default"})" << '\n';
    }
    auto keeper = start_keeper();
    ASSERT_TRUE(keeper->wait_until_stored(30s));
    EXPECT_EQ(stored(), (Json { { "a", 1 }, { "b", 3 } }));
    auto logged = log_lines();
    EXPECT_EQ(std::ranges::count(logged, "state journal: line 2 does not read and is skipped"), 1);
}

}

namespace {

// What makes a session's document unreadable, put in place before the keeper sees it.
struct Unreadable {
    char const* name;
    std::function<void(store::StoreRef store, fs::path const& data_dir)> put;
};

}

// A change of a document that does not read (stored, or in its legacy file) can never be stored:
// it is refused, never answered as kept and held for good. Nothing of it refuses another session's
// change, and a whole document that replaces the unreadable one lets changes in again.
TEST_F(KeptChangesTest, AChangeOfADocumentThatDoesNotReadIsRefusedNeverKept)
{
    std::vector<Unreadable> const cases {
        { "a stored entry that is not JSON",
            [](store::StoreRef store, fs::path const&) {
                ASSERT_TRUE(store::kv_put_json_text(store, APP_STATE_NAMESPACE, "stage", "{\"cut\":"));
            } },
        { "a legacy file that is not JSON",
            [](store::StoreRef, fs::path const& data_dir) {
                fs::create_directories(data_dir / "state" / "sessions");
                std::ofstream(data_dir / "state" / "sessions" / "stage.json") << "{\"cut\":";
            } },
    };
    std::int64_t seq = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data_dir / "state");
        ASSERT_TRUE(store::kv_delete(store(), APP_STATE_NAMESPACE, "stage"));
        row.put(store(), data_dir);
        // Patient: a store that a busy machine takes long over is still answered as stored.
        auto keeper = start_keeper(PATIENT);

        // The database free: the try that follows the change finds why and answers it.
        auto refused = keeper->take(change("stage", "page", ++seq, R"({"title":"lost"})"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), CHANGE_DOCUMENT_UNREADABLE);
        EXPECT_TRUE(refused.error().is(AppError::Reason::Unstorable));
        EXPECT_EQ(keeper->kept_total(), 0u);
        EXPECT_EQ(journal_text(), "");
        // Its answer said so: nothing for the page to hear of later.
        EXPECT_TRUE(keeper->refusals("stage", "page").empty());

        // Held: the keeper knows it now and refuses at once, without a try.
        {
            WriteHold hold(data_dir / "vanto.db");
            auto again = keeper->take(change("stage", "page", ++seq, R"({"title":"lost"})"));
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().text(), CHANGE_DOCUMENT_UNREADABLE);
            EXPECT_EQ(keeper->kept_total(), 0u);
        }
        // Another session's changes are stored as ever.
        EXPECT_EQ(keeper->take(change("other", "page-2", ++seq, R"({"title":"fine"})")), ChangeTaken::Stored);

        // A whole document replaces what did not read, and the session's changes are stored again.
        ASSERT_TRUE(keeper->replace("stage", [&](KeptChanges::ReplaceCommit const& commit) {
            return store_app_state(store(), "stage", Json { { "title", "whole" } }, commit);
        }));
        EXPECT_EQ(keeper->take(change("stage", "page", ++seq, R"({"title":"after"})")), ChangeTaken::Stored);
        EXPECT_EQ(stored("stage"), (Json { { "title", "after" } }));
        ASSERT_TRUE(store::kv_delete(store(), APP_STATE_NAMESPACE, "stage"));
    }
}

// Taken while another program holds the database, the change of an unreadable document is kept,
// as nothing tells yet that it can never be stored; the first try once the hold ends finds it, drops
// it from memory and the journal, and tells its page, and the next restart replays nothing.
TEST_F(KeptChangesTest, AKeptChangeThatCanNeverBeStoredLeavesAndItsPageHearsWhy)
{
    ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", "{\"cut\":"));
    auto keeper = start_keeper();
    {
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("stage", "page", 7, R"({"title":"lost"})")), ChangeTaken::Kept);
        ASSERT_EQ(keeper->take(change("default", "page-2", 1, R"({"title":"kept"})")), ChangeTaken::Kept);
        EXPECT_TRUE(keeper->database_held());
        EXPECT_EQ(keeper->refusals("stage", "page").size(), 0u);
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(stored("default").value("title", ""), "kept");
    auto refusals = keeper->refusals("stage", "page");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].seq, 7);
    EXPECT_EQ(refusals[0].error, CHANGE_DOCUMENT_UNREADABLE);
    EXPECT_EQ(keeper->refusals("stage", "another page").size(), 0u);
    EXPECT_EQ(journal_text(), "");
    // What is left is what its page has yet to hear, once the try has also stored the pages'
    // numbers: a step of its own, after the one that emptied what is kept.
    auto const refusal_cost = kept::PageNotes::refusal_cost(refusals[0]);
    EXPECT_TRUE(eventually([&] { return keeper->kept_cost() == refusal_cost; })) << keeper->kept_cost();
    // Logged once the try has let go of what it held, which the wait above may see first.
    auto named_in_log = [&] {
        return std::ranges::any_of(log_lines(), [](std::string const& line) {
            return line.find(R"(dashboard changes of session "stage" cannot be stored)") != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(named_in_log));

    keeper.reset();
    auto restarted = start_keeper();
    EXPECT_EQ(restarted->kept_total(), 0u);
}

// An older file of one session that does not read is that session's trouble alone: its read and
// its change answer alike, the log names the session and the file, and the change of a healthy
// session taken beside it, in the same try, is stored. Only the database's own failures (an SQL
// error, its lock) end a try.
TEST_F(KeptChangesTest, OnlyTheDatabasesOwnFailuresEndATry)
{
    enum class Fault { NotUtf8, CutShort, Folder, Unopenable, SymbolicLink, SecondName };
    struct Case {
        char const* name;
        Fault fault;
        // A link is no file of the data folder's own: the session reads as one without a file.
        bool unreadable;
    };
    std::vector<Case> const cases {
        { "not UTF-8", Fault::NotUtf8, true },
        { "cut short", Fault::CutShort, true },
        { "a folder", Fault::Folder, true },
        { "a file that cannot be opened", Fault::Unopenable, true },
        { "a symbolic link", Fault::SymbolicLink, false },
        { "a second name of a file", Fault::SecondName, false },
    };
    auto const sessions = data_dir / "state" / "sessions";
    auto const file = sessions / "bad.json";
    auto const outside = folder.path() / "outside.json";
    std::int64_t seq = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Permissions do not stop the superuser.
        if (row.fault == Fault::Unopenable && ::geteuid() == 0)
            continue;
        fs::remove_all(data_dir / "state");
        fs::create_directories(sessions);
        std::ofstream(outside) << R"({"title":"outside"})";
        switch (row.fault) {
        case Fault::NotUtf8:
            std::ofstream(file, std::ios::binary) << "{\"title\":\"caf\xe9\"}";
            break;
        case Fault::CutShort:
            std::ofstream(file, std::ios::binary) << R"({"title":"ca)";
            break;
        case Fault::Folder:
            fs::create_directory(file);
            break;
        case Fault::Unopenable:
            std::ofstream(file, std::ios::binary) << R"({"title":"closed"})";
            fs::permissions(file, fs::perms::none);
            break;
        case Fault::SymbolicLink:
            fs::create_symlink(outside, file);
            break;
        case Fault::SecondName:
            fs::create_hard_link(outside, file);
            break;
        }
        lines.clear();
        auto keeper = start_keeper(PATIENT);

        // Both changes taken while the database is held, so that one try meets both. A page of
        // each row's own: what a page has yet to hear of outlives its keeper.
        auto const page_bad = fmt::format("page-bad-{}", seq);
        {
            WriteHold hold(data_dir / "vanto.db");
            ASSERT_EQ(keeper->take(change("bad", page_bad, ++seq, R"({"title":"lost"})")), ChangeTaken::Kept);
            ASSERT_EQ(keeper->take(change("good", "page-good", ++seq, R"({"title":"kept"})")), ChangeTaken::Kept);
        }
        ASSERT_TRUE(wait_until_none_kept(*keeper));
        EXPECT_EQ(stored("good").value("title", ""), "kept");

        auto read_bad = keeper->read("bad", [&] { return find_app_state(read_store(), data_dir, "bad"); });
        // And after a read of the faulty session, another session's change is stored at once.
        EXPECT_EQ(keeper->take(change("good", "page-good", ++seq, R"({"title":"again"})")), ChangeTaken::Stored);
        EXPECT_EQ(stored("good").value("title", ""), "again");
        EXPECT_EQ(keeper->take(change("default", "page-default", ++seq, R"({"title":"too"})")), ChangeTaken::Stored);
        if (!row.unreadable) {
            ASSERT_TRUE(read_bad) << read_bad.error().text();
            EXPECT_EQ(stored("bad").value("title", ""), "lost");
            EXPECT_TRUE(fs::exists(outside));
            continue;
        }
        ASSERT_FALSE(read_bad);
        EXPECT_EQ(read_bad.error().text(), STORED_DOCUMENT_UNREADABLE);
        EXPECT_TRUE(read_bad.error().is(AppError::Reason::Unstorable));
        auto const refusals = keeper->refusals("bad", page_bad);
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].error, CHANGE_DOCUMENT_UNREADABLE);
        auto change_bad = keeper->take(change("bad", page_bad, ++seq, R"({"title":"lost"})"));
        ASSERT_FALSE(change_bad);
        EXPECT_EQ(change_bad.error().text(), read_bad.error().text());
        EXPECT_TRUE(change_bad.error().is(AppError::Reason::Unstorable));
        EXPECT_EQ(stored("bad"), Json());
        auto const logged = log_lines();
        EXPECT_TRUE(std::ranges::any_of(logged, [&](std::string const& line) {
            return line.find(file.string()) != std::string::npos && line.find(R"(session "bad")") != std::string::npos;
        })) << fmt::format("{}", fmt::join(logged, "\n"));
        fs::permissions(file, fs::perms::owner_all);
    }
}

// A shortage of descriptors met on one session's older file is that session's wait alone: the
// file is neither taken for missing (which would store the change over the default document)
// nor for unreadable, another session's change is stored meanwhile, and the file's document is
// imported with the change once descriptors are free again.
TEST_F(KeptChangesTest, AShortageMetOnAnOlderFileHoldsOnlyItsOwnSession)
{
    auto const file = data_dir / "state" / "sessions" / "stage.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << R"({"title":"older","scene":"kept from the file"})";
    auto keeper = start_keeper(QUICK);
    // The journal is opened by the first change, before the shortage.
    ASSERT_TRUE(keeper->take(change("other", "page-other", 1, R"({"title":"first"})")));
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    {
        test_support::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.started());
        auto taken = keeper->take(change("stage", "page-stage", 1, R"({"title":"new"})"));
        ASSERT_TRUE(taken) << taken.error().text();
        EXPECT_EQ(*taken, ChangeTaken::Kept);
        ASSERT_TRUE(keeper->take(change("other", "page-other", 2, R"({"title":"second"})")));
        EXPECT_TRUE(eventually([&] { return stored("other").value("title", "") == "second"; }))
            << "another session's change waited for the file";
        EXPECT_EQ(stored("stage"), Json());
        auto found = keeper->read_text("stage", [&] { return find_app_state(read_store(), data_dir, "stage"); });
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().is(AppError::Reason::Busy)) << found.error().text();
        EXPECT_TRUE(keeper->refusals("stage", "page-stage").empty());
    }
    // The file goes after the store, once memory holds what was stored.
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
    EXPECT_EQ(stored("stage"), (Json { { "title", "new" }, { "scene", "kept from the file" } }));
    EXPECT_EQ(keeper->kept_total(), 0u);
}

// A read takes the kept changes, then reads the stored document without the keeper's lock. When
// the keeper stores those changes and then a later change of another page in that gap, the read
// must not lay the older changes over the newer document: it reads again.
TEST_F(KeptChangesTest, AReadNeverAnswersOlderThanWhatWasStoredBeforeIt)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "start" } }));
    auto keeper = start_keeper(PATIENT);
    auto hold = std::make_unique<WriteHold>(data_dir / "vanto.db");
    ASSERT_EQ(keeper->take(change("default", "page-a", 1, R"({"title":"from A older"})")), ChangeTaken::Kept);

    int finds = 0;
    auto answer = keeper->read("default", [&] {
        if (++finds == 1) {
            // The gap: A's change is taken by the read already.
            hold.reset();
            EXPECT_TRUE(wait_until_none_kept(*keeper));
            EXPECT_EQ(keeper->take(change("default", "page-b", 1, R"({"title":"from B newer"})")), ChangeTaken::Stored);
        }
        return find_app_state(read_store(), data_dir, "default");
    });
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(stored().value("title", ""), "from B newer");
    EXPECT_EQ(answer->value("title", ""), "from B newer");
}

// Each page whose kept change a try refused hears of it, however many pages one try refuses: none
// reads its refused change as stored.
TEST_F(KeptChangesTest, EveryPageRefusedInOneTryHearsOfItsRefusal)
{
    constexpr int PAGES = 100;
    auto keeper = start_keeper();
    ASSERT_NO_FATAL_FAILURE(refuse_changes_of_pages(*keeper, PAGES, 1));
    for (int page = 0; page < PAGES; ++page) {
        auto const refusals = keeper->refusals("stage", fmt::format("page-{}", page));
        ASSERT_EQ(refusals.size(), 1u) << page;
        EXPECT_EQ(refusals[0].error, CHANGE_DOCUMENT_UNREADABLE);
    }
    // A page's later change is answered, and what it says it heard of goes with its cost.
    auto const cost = keeper->kept_cost();
    auto heard = change("stage", "page-0", 2, R"({"title":"later"})");
    heard.heard = 1;
    ASSERT_FALSE(keeper->take(std::move(heard)));
    EXPECT_TRUE(keeper->refusals("stage", "page-0").empty());
    EXPECT_LT(keeper->kept_cost(), cost);
    EXPECT_EQ(keeper->refusals("stage", "page-1").size(), 1u);
}

// A try that finds one kept change would make the document larger than a read opens refuses that
// change alone: the session's changes before and after it, which fit, are stored. (An older file
// written with short numbers, "1E14", grows fourfold when written again as "100000000000000.0":
// what a change is checked against when it is taken may fall short of what a try makes.)
TEST_F(KeptChangesTest, ARefusalForSizeTakesOnlyTheChangeThatDoesNotFit)
{
    // Written compact, the document is a little below the bound.
    std::size_t const numbers = (MAX_STORED_DOCUMENT_BYTES - 3000) / 18;
    std::string file = short_numbers_document(numbers);
    fs::create_directories(data_dir / "state" / "sessions");
    std::ofstream(data_dir / "state" / "sessions" / "stage.json", std::ios::binary) << file;
    file.clear();
    file.shrink_to_fit();

    auto keeper = start_keeper(PATIENT);
    {
        WriteHold hold(data_dir / "vanto.db");
        auto const small = fmt::format(R"({{"a":"{}"}})", std::string(100, 'a'));
        auto const large = fmt::format(R"({{"b":"{}"}})", std::string(5000, 'b'));
        ASSERT_EQ(keeper->take(change("stage", "page-a", 1, small.c_str())), ChangeTaken::Kept);
        ASSERT_EQ(keeper->take(change("stage", "page-b", 1, large.c_str())), ChangeTaken::Kept);
        ASSERT_EQ(keeper->take(change("stage", "page-c", 1, R"({"c":"after"})")), ChangeTaken::Kept);
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper, 120s)) << fmt::format("{}", fmt::join(log_lines(), "\n"));
    auto const document = stored("stage");
    ASSERT_TRUE(document.is_object()) << "nothing of the session was stored";
    EXPECT_EQ(document.value("a", ""), std::string(100, 'a'));
    EXPECT_FALSE(document.contains("b"));
    EXPECT_EQ(document.value("c", ""), "after");
    EXPECT_TRUE(keeper->refusals("stage", "page-a").empty());
    auto const refused = keeper->refusals("stage", "page-b");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].error, CHANGE_DOCUMENT_TOO_LARGE);
    EXPECT_TRUE(keeper->refusals("stage", "page-c").empty());
}

// A read that finds the document unreadable tells the keeper, which then refuses the session's
// changes at once, while the database is held too; a read that finds it whole again lets them in.
TEST_F(KeptChangesTest, AReadThatFindsTheDocumentUnreadableRefusesItsChangesAtOnce)
{
    ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", "[1,"));
    auto keeper = start_keeper();
    auto read_once = keeper->read("stage", [&] { return find_app_state(read_store(), data_dir, "stage"); });
    ASSERT_FALSE(read_once);
    EXPECT_EQ(read_once.error().text(), STORED_DOCUMENT_UNREADABLE);
    {
        WriteHold hold(data_dir / "vanto.db");
        auto refused = keeper->take(change("stage", "page", 1, R"({"title":"lost"})"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), CHANGE_DOCUMENT_UNREADABLE);
        EXPECT_EQ(journal_text(), "");
    }
    ASSERT_TRUE(store_app_state(store(), "stage", Json { { "title", "mended" } }));
    EXPECT_EQ(read(*keeper, "stage"), (Json { { "title", "mended" } }));
    EXPECT_EQ(keeper->take(change("stage", "page", 2, R"({"title":"new"})")), ChangeTaken::Stored);
}

// A document with nothing kept is read as it is stored, without a parse and print: the text a
// reply sends is the stored text itself. With a change kept it is the document with the change.
TEST_F(KeptChangesTest, AStoredDocumentWithNothingKeptIsReadAsStored)
{
    // Members out of the order the program writes them in: a parse and print would sort them.
    std::string const as_stored = R"({"title":"old","a":1})";
    ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "default", as_stored));
    auto keeper = start_keeper();
    auto find = [&] { return find_app_state(read_store(), data_dir, "default"); };
    EXPECT_EQ(keeper->read_text("default", find).value(), as_stored);
    {
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("default", "page", 1, R"({"title":"new"})")), ChangeTaken::Kept);
        EXPECT_EQ(keeper->read_text("default", find).value(), R"({"a":1,"title":"new"})");
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    EXPECT_EQ(keeper->read_text("default", find).value(), R"({"a":1,"title":"new"})");
}

// A page's change of a record that another page removed is dropped where it is stored: the answer
// of a change stored at once names the record, and a kept one's page hears of it once it is
// stored, through what the keeper says of the page.
TEST_F(KeptChangesTest, AChangeOfARecordRemovedElsewhereIsDroppedAndNamed)
{
    ASSERT_TRUE(store_app_state(
        store(), "default", Json::parse(R"({"giftRules":[{"id":"rose","percent":1},{"id":"doughnut","percent":1}]})")));
    auto keeper = start_keeper(PATIENT);
    ASSERT_EQ(keeper->take(change("default", "page-a", 1, R"({"giftRules":{"$byId":{"doughnut":null},"$added":[]}})")),
        ChangeTaken::Stored);

    std::vector<DroppedRecord> dropped;
    auto taken = keeper->take(
        change("default", "page-b", 1, R"({"giftRules":{"$byId":{"doughnut":{"percent":3}},"$added":[]}})"), &dropped);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, ChangeTaken::Stored);
    EXPECT_EQ(dropped, (std::vector<DroppedRecord> { { "/giftRules", "doughnut" } }));
    EXPECT_EQ(stored(), Json::parse(R"({"giftRules":[{"id":"rose","percent":1}]})"));

    {
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change(
                      "default", "page-b", 2, R"({"giftRules":{"$byId":{"doughnut":{"percent":4}},"$added":[]}})")),
            ChangeTaken::Kept);
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    auto named = keeper->dropped("default", "page-b");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[1].seq, 2);
    EXPECT_EQ(named[1].record, (DroppedRecord { "/giftRules", "doughnut" }));
    EXPECT_TRUE(keeper->dropped("default", "page-a").empty());
}

// A refusal its page has not heard of outlives the page's later changes: a page whose later
// change was stored would otherwise read the refused one as stored. It goes once the page says it
// heard of it.
TEST_F(KeptChangesTest, ARefusalStaysUntilItsPageSaysItHeardOfIt)
{
    ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", "{\"cut\":"));
    auto keeper = start_keeper(PATIENT);
    {
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("stage", "page", 1, R"({"a":"refused"})")), ChangeTaken::Kept);
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper));
    ASSERT_EQ(keeper->refusals("stage", "page").size(), 1u);
    ASSERT_TRUE(keeper->replace("stage", [&](KeptChanges::ReplaceCommit const& commit) {
        return store_app_state(store(), "stage", Json { { "title", "whole" } }, commit);
    }));

    ASSERT_EQ(keeper->take(change("stage", "page", 2, R"({"b":"later"})")), ChangeTaken::Stored);
    EXPECT_EQ(stored("stage"), (Json { { "title", "whole" }, { "b", "later" } }));
    auto refusals = keeper->refusals("stage", "page");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].seq, 1);
    EXPECT_EQ(refusals[0].error, CHANGE_DOCUMENT_UNREADABLE);

    // The page heard of it, and sends the refused content again with its next change.
    auto heard = change("stage", "page", 3, R"({"a":"again"})");
    heard.heard = 1;
    ASSERT_EQ(keeper->take(std::move(heard)), ChangeTaken::Stored);
    EXPECT_TRUE(keeper->refusals("stage", "page").empty());
    EXPECT_EQ(stored("stage").value("a", ""), "again");
}

// The refusals the pages have yet to hear of are stored with the pages' numbers: a restart,
// clean or not, loses none of them.
TEST_F(KeptChangesTest, RefusalsOutliveARestart)
{
    constexpr int PAGES = 20;
    {
        auto keeper = start_keeper();
        ASSERT_NO_FATAL_FAILURE(refuse_changes_of_pages(*keeper, PAGES, 5));
        ASSERT_EQ(keeper->refusals("stage", "page-0").size(), 1u);
    }
    open();
    auto keeper = start_keeper();
    for (int page = 0; page < PAGES; ++page) {
        auto const refusals = keeper->refusals("stage", fmt::format("page-{}", page));
        ASSERT_EQ(refusals.size(), 1u) << page;
        EXPECT_EQ(refusals[0].seq, 5);
        EXPECT_EQ(refusals[0].error, CHANGE_DOCUMENT_UNREADABLE);
    }
    EXPECT_TRUE(keeper->refusals("stage", "another page").empty());
    // Their numbers were stored with them: an older change of such a page is refused.
    auto older = keeper->take(change("stage", "page-3", 4, R"({"title":"older"})"));
    ASSERT_FALSE(older);
    EXPECT_TRUE(older.error().is(AppError::Reason::Superseded));
}

// What a page heard of stays heard across a restart: a refusal it says it heard of with a change
// refused at once (its document still does not read), or one its change was answered with
// directly, is gone from the page's stored entry as from memory.
TEST_F(KeptChangesTest, ARefusalThePageHeardOfStaysHeardAfterARestart)
{
    enum class Heard : std::uint8_t { ByALaterChange, WithTheChangeItself };
    struct Case {
        char const* name;
        Heard heard;
    };
    for (auto const& row : { Case { "by a later change", Heard::ByALaterChange },
             Case { "with the change itself", Heard::WithTheChangeItself } }) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", "{\"cut\":"));
        auto const page = fmt::format("page-{}", static_cast<int>(row.heard));
        {
            auto keeper = start_keeper(PATIENT);
            switch (row.heard) {
            case Heard::ByALaterChange: {
                {
                    WriteHold hold(data_dir / "vanto.db");
                    ASSERT_EQ(keeper->take(change("stage", page, 1, R"({"title":"lost"})")), ChangeTaken::Kept);
                }
                ASSERT_TRUE(wait_until_none_kept(*keeper));
                ASSERT_EQ(keeper->refusals("stage", page).size(), 1u);
                auto next = change("stage", page, 2, R"({"title":"again"})");
                next.heard = 1;
                auto refused = keeper->take(std::move(next));
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().text(), CHANGE_DOCUMENT_UNREADABLE);
                break;
            }
            case Heard::WithTheChangeItself: {
                auto refused = keeper->take(change("stage", page, 1, R"({"title":"lost"})"));
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().text(), CHANGE_DOCUMENT_UNREADABLE);
                break;
            }
            }
            EXPECT_TRUE(keeper->refusals("stage", page).empty());
            // What a quit waits for.
            ASSERT_TRUE(keeper->wait_until_stored(30s));
        }
        for (int restart = 0; restart < 2; ++restart) {
            open();
            auto keeper = start_keeper(PATIENT);
            EXPECT_TRUE(keeper->refusals("stage", page).empty()) << "after restart " << restart + 1;
            ASSERT_TRUE(keeper->wait_until_stored(30s));
        }
    }
}

// The refusals the pages have yet to hear of are bounded on their own: however many other pages'
// numbers are stored after it, a refusal is still told after a restart.
TEST_F(KeptChangesTest, ARefusalOutlivesOtherPagesNumbersAcrossARestart)
{
    {
        auto keeper = start_keeper();
        ASSERT_NO_FATAL_FAILURE(refuse_changes_of_pages(*keeper, 1, 1));
        ASSERT_EQ(keeper->refusals("stage", "page-0").size(), 1u);
        // Journaled without a try each, then stored by the next start's first try.
        keeper->stop();
        for (std::size_t page = 0; page < STORED_PAGES + 4; ++page) {
            ASSERT_EQ(keeper->take(change("other", fmt::format("other-{}", page), 1, R"({"title":"other"})")),
                ChangeTaken::Kept);
        }
    }
    for (int restart = 0; restart < 2; ++restart) {
        open();
        auto keeper = start_keeper();
        ASSERT_TRUE(keeper->wait_until_stored(120s));
        auto const refusals = keeper->refusals("stage", "page-0");
        ASSERT_EQ(refusals.size(), 1u) << "after restart " << restart + 1;
        EXPECT_EQ(refusals[0].seq, 1);
        EXPECT_EQ(stored("other").value("title", ""), "other");
    }
}

// A refusal an earlier version stored beside its page's number is told after the upgrade, kept
// apart from the number by the first try, and gone for good once the page heard of it.
TEST_F(KeptChangesTest, ARefusalStoredBesideANumberIsKeptApartByTheFirstTry)
{
    ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", "{\"cut\":"));
    ASSERT_TRUE(store::kv_put(store(), CHANGE_PAGES_NAMESPACE, "older",
        Json::parse(R"({"refused":[{"error":"stored-document-unreadable","seq":3,"sid":"stage"}],"seq":3})")));
    {
        auto keeper = start_keeper(PATIENT);
        ASSERT_EQ(keeper->refusals("stage", "older").size(), 1u);
        ASSERT_TRUE(keeper->wait_until_stored(30s));
        EXPECT_EQ(store::kv_get(read_store(), CHANGE_PAGES_NAMESPACE, "older").value(), Json(3));
        auto const apart = store::kv_get(read_store(), CHANGE_REFUSALS_NAMESPACE, "older");
        ASSERT_TRUE(apart && *apart);
        EXPECT_EQ((**apart)[0].value("seq", 0), 3);
        // The page's numbering is kept: an older change is refused as such.
        auto older = keeper->take(change("stage", "older", 3, R"({"title":"older"})"));
        ASSERT_FALSE(older);
        EXPECT_TRUE(older.error().is(AppError::Reason::Superseded));
        auto heard = change("stage", "older", 4, R"({"title":"again"})");
        heard.heard = 3;
        ASSERT_FALSE(keeper->take(std::move(heard)));
        ASSERT_TRUE(keeper->wait_until_stored(30s));
    }
    open();
    auto keeper = start_keeper(PATIENT);
    EXPECT_TRUE(keeper->refusals("stage", "older").empty());
    EXPECT_EQ(store::kv_get(read_store(), CHANGE_REFUSALS_NAMESPACE, "older").value(), std::nullopt);
}

// A page's number is stored in the transaction that stores its change: were the numbers stored
// by a later transaction, a crash (or another program taking the database) between the two would
// leave neither the journal nor the database with it, and an older change of the page would be
// taken over the newer one after the next start. The pages' numbers are made unwritable here, as
// such a crash leaves them.
TEST_F(KeptChangesTest, APagesNumberIsStoredWithItsChangeWhateverComesBetween)
{
    ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "old" } }));
    auto refuse_numbers = [&](bool refused) {
        sqlite3* connection = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2((data_dir / "vanto.db").c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(connection, 30'000);
        auto const sql = refused ? fmt::format("CREATE TRIGGER no_numbers BEFORE INSERT ON kv WHEN "
                                               "NEW.namespace = '{}' BEGIN SELECT RAISE(ABORT, 'no numbers'); END",
                             CHANGE_PAGES_NAMESPACE)
                                 : std::string("DROP TRIGGER no_numbers");
        EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(connection);
        sqlite3_close(connection);
    };
    refuse_numbers(true);
    {
        auto keeper = start_keeper();
        auto taken = keeper->take(change("default", "page", 10, R"({"title":"ten"})"));
        ASSERT_TRUE(taken) << taken.error().text();
        // Whatever it was answered, the page's number is in the journal or in the database.
        EXPECT_FALSE(keeper->wait_until_stored(50ms));
        keeper->stop();
    }
    refuse_numbers(false);
    open();
    auto keeper = start_keeper(PATIENT);
    auto older = keeper->take(change("default", "page", 9, R"({"title":"nine"})"));
    ASSERT_FALSE(older);
    EXPECT_TRUE(older.error().is(AppError::Reason::Superseded));
    ASSERT_TRUE(keeper->wait_until_stored(30s));
    EXPECT_EQ(stored().value("title", ""), "ten");
}

// A whole document that waits for the database hides nothing: until it is stored, reads show the
// kept changes on the stored document; once stored, the document. One that fails moves the
// version, so that no reply kept meanwhile is served afterwards.
TEST_F(KeptChangesTest, AWholeDocumentUnderWayShowsTheKeptChangesUntilItIsStored)
{
    struct Case {
        char const* name;
        bool stores;
    };
    for (auto const& row : { Case { "failing", false }, Case { "storing", true } }) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(store_app_state(store(), "default", Json { { "title", "one" } }));
        auto keeper = start_keeper();
        WriteHold hold(data_dir / "vanto.db");
        ASSERT_EQ(keeper->take(change("default", fmt::format("page-{}", row.name), 1, R"({"title":"two"})")),
            ChangeTaken::Kept);

        std::promise<void> entered;
        std::promise<void> go;
        auto replaced = std::async(std::launch::async, [&] {
            return keeper->replace("default", [&](KeptChanges::ReplaceCommit const& commit) -> Result<Json> {
                entered.set_value();
                go.get_future().wait();
                if (!row.stores)
                    return fail_message("database is locked", AppError::Reason::Busy);
                return store_app_state(store(), "default", Json { { "title", "whole" } }, commit);
            });
        });
        ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
        EXPECT_EQ(read(*keeper).value("title", ""), "two");
        auto const version = keeper->version();

        if (row.stores)
            hold.release();
        go.set_value();
        auto const outcome = replaced.get();
        EXPECT_EQ(static_cast<bool>(outcome), row.stores);
        EXPECT_NE(keeper->version(), version);
        EXPECT_EQ(read(*keeper).value("title", ""), row.stores ? "whole" : "two");
        hold.release();
        ASSERT_TRUE(wait_until_none_kept(*keeper));
        EXPECT_EQ(stored().value("title", ""), row.stores ? "whole" : "two");
    }
}

// An older file that reads, but whose document written compact is larger than a read opens, is
// never stored: its session answers as one whose document does not read, and the file stays for
// the streamer. ("1E14" is written "100000000000000.0".)
// A stored document that reads, but that the program would write larger than a read opens (numbers
// written short): every change kept for it is refused for size in the try that finds it, the
// stored text stays as it is, and another session's change kept beside them is stored by the same
// try.
TEST_F(KeptChangesTest, KeptChangesOnADocumentAlreadyOverTheBoundAreAllRefused)
{
    std::size_t const numbers = MAX_STORED_DOCUMENT_BYTES / 18 + 1000;
    std::string text = short_numbers_document(numbers);
    ASSERT_TRUE(store::kv_put_json_text(store(), APP_STATE_NAMESPACE, "stage", text));
    auto const stored_size = store::kv_stored_size(read_store(), APP_STATE_NAMESPACE, "stage");
    ASSERT_TRUE(stored_size);
    text.clear();
    text.shrink_to_fit();

    auto keeper = start_keeper(PATIENT);
    constexpr int PAGES = 16;
    {
        WriteHold hold(data_dir / "vanto.db");
        for (int page = 0; page < PAGES; ++page) {
            ASSERT_EQ(keeper->take(change("stage", fmt::format("page-{}", page), 1, R"({"a":1})")), ChangeTaken::Kept);
        }
        ASSERT_EQ(keeper->take(change("other", "page-other", 1, R"({"title":"kept beside"})")), ChangeTaken::Kept);
    }
    ASSERT_TRUE(wait_until_none_kept(*keeper, 120s)) << fmt::format("{}", fmt::join(log_lines(), "\n"));
    for (int page = 0; page < PAGES; ++page) {
        auto const refused = keeper->refusals("stage", fmt::format("page-{}", page));
        ASSERT_EQ(refused.size(), 1u) << page;
        EXPECT_EQ(refused[0].error, CHANGE_DOCUMENT_TOO_LARGE) << page;
    }
    EXPECT_EQ(stored("other").value("title", ""), "kept beside");
    auto const stage_size = store::kv_stored_size(read_store(), APP_STATE_NAMESPACE, "stage");
    ASSERT_TRUE(stage_size);
    EXPECT_EQ(*stage_size, *stored_size);
}

TEST_F(KeptChangesTest, AnOlderFileLargerThanAReadOpensOnceCompactIsNeverStored)
{
    std::size_t const numbers = MAX_STORED_DOCUMENT_BYTES / 18 + 1000;
    std::string text = short_numbers_document(numbers);
    auto const file = data_dir / "state" / "sessions" / "stage.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    text.clear();
    text.shrink_to_fit();

    auto keeper = start_keeper(PATIENT);
    auto found = keeper->read_text("stage", [&] { return find_app_state(read_store(), data_dir, "stage"); });
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), STORED_DOCUMENT_UNREADABLE);
    EXPECT_TRUE(found.error().is(AppError::Reason::Unstorable));
    auto taken = keeper->take(change("stage", "page", 1, R"({"a":1})"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), CHANGE_DOCUMENT_UNREADABLE);
    EXPECT_EQ(keeper->take(change("other", "page-2", 1, R"({"a":1})")), ChangeTaken::Stored);
    EXPECT_TRUE(keeper->wait_until_stored(30s));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(stored("stage"), Json());
}
