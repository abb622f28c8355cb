/*
 * Checks the shared state of the desktop program: its starting values, the store reached through
 * it, and what happens when one of its locks is broken. build_state() opens a real database in a
 * temporary folder and puts a manual clock behind the state, so time stamps are exact. The tests
 * declare the folder before the state, so the state goes out of scope first and the folder
 * outlives it. The last test is separate and pins the default game configuration.
 */
#include "shell/desktop_state.hpp"
#include "store/kv_store.hpp"
#include "store/local_key.hpp"
#include "support/break_lock.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace vanto {
namespace {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// Fixed, so that time stamps and log prefixes can be compared exactly. It does not fit in 32 bits.
constexpr std::int64_t START_MS = 1'765'000'000'000;

// Throws on failure because the ASSERT macros work only in functions returning void; GoogleTest
// reports the exception as a failure of the calling test.
std::shared_ptr<DesktopState> build_state(TempDir const& folder, std::shared_ptr<ManualClock> clock)
{
    auto database = store::open_database(folder.path() / "vanto.db");
    if (!database)
        throw std::runtime_error(database.error().text());
    store::LocalKey key {};
    key.fill(3);
    return std::make_shared<DesktopState>(folder.path(), std::move(*database), key, std::move(clock));
}

using test_support::break_lock;

// The server, TikTok and player guards are all held until the test ends. That works only because
// each part has a lock of its own.
TEST(DesktopState, InitialValuesAfterSetUp)
{
    TempDir folder;
    auto state = build_state(folder, std::make_shared<ManualClock>(START_MS));
    EXPECT_EQ(state->data_dir, folder.path());
    EXPECT_EQ(state->dashboard_heartbeat_ms.load(), 0);
    EXPECT_FALSE(state->dashboard_ready.load());
    EXPECT_EQ(state->main_hidden_since_ms.load(), 0);
    EXPECT_EQ(state->active_connections.load(), 0u);
    // The first star opens the result, the second goes through the guard to the flag. The guard is
    // a temporary, so the lock is free again after this statement.
    EXPECT_FALSE(**state->quitting.lock());

    auto server = state->overlay_server.lock();
    ASSERT_TRUE(server.has_value());
    EXPECT_FALSE((*server)->running);
    EXPECT_TRUE((*server)->last_error.empty());

    auto tiktok = state->tiktok.lock();
    ASSERT_TRUE(tiktok.has_value());
    EXPECT_EQ((*tiktok)->status, "disconnected");
    // Taken from the clock, not zero like the counters: the untouched state already carries the
    // time it was made.
    EXPECT_EQ((*tiktok)->updatedAt, START_MS);
    EXPECT_TRUE((*tiktok)->username.empty() && (*tiktok)->roomId.empty() && (*tiktok)->lastError.empty());
    EXPECT_TRUE((*tiktok)->messages.empty() && (*tiktok)->joins.empty() && (*tiktok)->eventTotals.empty());
    EXPECT_EQ((*tiktok)->messageSeq + (*tiktok)->joinSeq + (*tiktok)->clearSeq + (*tiktok)->viewerCount, 0);
    EXPECT_EQ((*tiktok)->generation, 0u);
    EXPECT_FALSE((*tiktok)->isConnected || (*tiktok)->isConnecting || (*tiktok)->active);

    auto player = state->player.lock();
    ASSERT_TRUE(player.has_value());
    EXPECT_EQ((*player)->playbackMode, "overlay-audio");
    EXPECT_FALSE((*player)->current.has_value());
    EXPECT_FALSE((*player)->startedAt.has_value());
    EXPECT_TRUE((*player)->queue.empty() && (*player)->audioBands.empty());
    EXPECT_FALSE((*player)->isPlaying);
    EXPECT_EQ((*player)->visualsUpdatedAt, 0);

    // value() throws if the lock fails, so a broken lock shows up as a test failure and not as an
    // empty list.
    EXPECT_TRUE(state->pending_ai_comments.lock().value()->empty());
    EXPECT_TRUE(state->games.lock().value()->empty());
    EXPECT_TRUE(state->dock_audio_leases.lock().value()->empty());
    EXPECT_TRUE(state->runtime_clients.lock().value()->empty());
}

TEST(DesktopState, StoreWorksThroughTheState)
{
    TempDir folder;
    auto clock = std::make_shared<ManualClock>(START_MS);
    auto state = build_state(folder, clock);
    ASSERT_TRUE(store::kv_put(state->store(), "client", "identity", Json { { "id", "abc" } }).has_value());
    EXPECT_EQ(store::kv_get(state->store(), "client", "identity").value(), Json({ { "id", "abc" } }));

    // The store's log lines land in overlay-server.log of the data directory.
    state->store().log_line("hello");
    // Read while the state is still alive, so log_line() must have written the line out by the
    // time it returns.
    std::ifstream log(folder.path() / "overlay-server.log");
    std::string line;
    std::getline(log, line);
    // The clock is never advanced, so the prefix is the start time. Only the first line is read,
    // which also shows that the put and get before it logged nothing.
    EXPECT_EQ(line, std::to_string(START_MS) + " hello");
}

// Breaks one lock per row and then uses the others on the same state, to show that a failure stays
// within its part. Each row builds a new state, because a broken lock with a text stays broken.
TEST(DesktopState, BrokenLockAnswersItsTextWhileOthersKeepWorking)
{
    struct Case {
        char const* name;
        std::function<void(DesktopState&)> break_it;
        std::function<Result<void>(DesktopState&)> use;
        // Null means that the lock is expected to recover, so there is no error to compare.
        char const* text;
    };
    // Takes the lock and hands back only success or the error. It is generic because the guarded
    // parts have different types.
    auto touch = [](auto& guarded) -> Result<void> {
        TRY(guarded.lock());
        return {};
    };
    // The use functions hold touch by reference, so it has to be declared before this table and
    // live as long.
    std::vector<Case> cases {
        { "db", [](DesktopState& s) { break_lock(s.db); }, [&](DesktopState& s) { return touch(s.db); },
            "Database lock failed." },
        { "tiktok", [](DesktopState& s) { break_lock(s.tiktok); }, [&](DesktopState& s) { return touch(s.tiktok); },
            "TikTok state lock failed." },
        { "player", [](DesktopState& s) { break_lock(s.player); }, [&](DesktopState& s) { return touch(s.player); },
            "YouTube state lock failed." },
        // The battles recover: the one being changed starts afresh, the lock serves again.
        { "games", [](DesktopState& s) { break_lock(s.games); }, [&](DesktopState& s) { return touch(s.games); },
            nullptr },
        { "overlay_server", [](DesktopState& s) { break_lock(s.overlay_server); },
            [&](DesktopState& s) { return touch(s.overlay_server); }, "Overlay server state lock failed." },
        { "dock_audio_leases", [](DesktopState& s) { break_lock(s.dock_audio_leases); },
            [&](DesktopState& s) { return touch(s.dock_audio_leases); }, "Dock audio lease lock failed." },
        { "runtime_clients", [](DesktopState& s) { break_lock(s.runtime_clients); },
            [&](DesktopState& s) { return touch(s.runtime_clients); }, "Runtime clients lock failed." },
    };
    for (auto const& test_case : cases) {
        TempDir folder;
        auto state = build_state(folder, std::make_shared<ManualClock>(START_MS));
        test_case.break_it(*state);
        if (!test_case.text) {
            EXPECT_TRUE(test_case.use(*state).has_value()) << test_case.name;
            continue;
        }
        EXPECT_EQ(test_case.use(*state).error().text(), test_case.text) << test_case.name;
        // Asked a second time because the error must persist; a lock that reported it once and
        // then served again would expose half-changed data.
        EXPECT_EQ(test_case.use(*state).error().text(), test_case.text) << test_case.name << " (again)";
        for (auto const& other : cases) {
            // This compares pointers, not text. It holds because both names come from the same
            // table, where each row has its own literal.
            if (other.name != test_case.name) {
                EXPECT_TRUE(other.use(*state).has_value()) << test_case.name << " broke " << other.name;
            }
        }
    }
}

// The store reports the lock's own text to its caller, while an unrelated part can still be locked
// and written to.
TEST(DesktopState, BrokenDatabaseLockFailsStoreOperationsOnly)
{
    TempDir folder;
    auto state = build_state(folder, std::make_shared<ManualClock>(START_MS));
    break_lock(state->db);
    EXPECT_EQ(store::kv_get(state->store(), "a", "b").error().text(), "Database lock failed.");
    auto tiktok = state->tiktok.lock();
    ASSERT_TRUE(tiktok.has_value());
    (*tiktok)->messageSeq = 4;
}

TEST(StateRecords, GameConfigDefaults)
{
    auto defaults = game::game_config_defaults();
    EXPECT_EQ(defaults["id"], "game-interactive-main");
    EXPECT_EQ(defaults["template"], "energy-duel");
    EXPECT_EQ(defaults["contestants"]["left"]["countryCode"], "PT");
    EXPECT_EQ(defaults["contestants"]["right"]["accentColor"], "#f6c445");
    EXPECT_EQ(defaults["giftRules"][1]["giftName"], "Doughnut");
    EXPECT_EQ(defaults["giftRules"][0]["giftId"], "");
    // Only the type is pinned here, not the value.
    EXPECT_TRUE(defaults["targetPercent"].is_number_integer());
    EXPECT_EQ(defaults["audio"]["crowdVolume"], 0.18);
    EXPECT_EQ(defaults["autoStartMatch"], false);
    // Makes a key that is added or dropped show up even though most values are not compared one by
    // one.
    EXPECT_EQ(defaults.size(), 11u);

    // Each call has to return an independent object; with a shared one, the new name would appear
    // in the next caller's defaults.
    auto changed = game::game_config_defaults();
    changed["name"] = "other";
    EXPECT_EQ(game::game_config_defaults(), defaults);
}

}
}
