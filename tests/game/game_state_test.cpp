/*
 * Checks the game state functions directly on JSON, without a server. The tests build a state,
 * move a ManualClock by hand and then compare single fields or the whole state. Time takes effect
 * only when game_tick is called with the clock, so nothing here sleeps. Starting a match leaves
 * the sequence number to its caller, while a tick that changes the phase raises it by one.
 */
#include "game/game_state.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace vanto;
using namespace vanto::game;
using namespace std::chrono_literals;

namespace {

// The first test spells this instant out inside its expected text, so the two must change
// together.
constexpr std::int64_t GAME_START_MS = 1'700'000'000'000;

// Each pair overwrites the default under the same key, and keys that are not named keep their
// default.
Json config_with(std::initializer_list<std::pair<char const*, Json>> settings)
{
    auto config = game_config_defaults();
    for (auto const& [key, value] : settings)
        config[key] = value;
    return config;
}

// A won match as the power handler leaves it, with its reset due at `reset_at`.
GameState won_match(Json config, std::int64_t reset_at, ManualClock const& clock)
{
    // The config ends up under "overlay", where the automatic reset reads it. Sequence 40 makes
    // the reset's single raise show as 41.
    auto state = game_new_state("room-1", std::move(config), 40, clock);
    state["phase"] = "winner";
    state["winner"] = "left";
    state["leftPower"] = 100.0;
    state["rightPower"] = 37.5;
    state["leftScore"] = 2;
    state["rightScore"] = 1;
    state["autoResetAt"] = reset_at;
    // These leftovers are deliberately not empty, so a start or reset that fails to clear them is
    // noticed.
    state["latestGiftSeq"] = 9;
    state["processedMessageSeqs"] = Json::array({ 8, 9 });
    state["lastEvent"] = Json { { "id", "game-hit-1-9" } };
    return state;
}

}

TEST(GameNewState, IsAnIdleBattleWithoutLastEvent)
{
    ManualClock clock(GAME_START_MS);
    auto state = game_new_state("room-1", Json::parse("[1]"), 41, clock);
    // Comparing text also fixes the key order, zeros written without a fraction, and the absence
    // of "lastEvent". The overlay is stored as given, even when it is an array.
    EXPECT_EQ(to_compact_json(state),
        R"({"autoResetAt":0,"countdownEndsAt":0,"latestGiftSeq":0,"leftPower":0,"leftScore":0,"ok":true,"overlay":[1],)"
        R"("phase":"idle","phaseStartedAt":1700000000000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,)"
        R"("seq":41,"sessionId":"room-1","winner":null})");
}

TEST(GameStartMatch, StartsWithACountdownOrStraightInBattle)
{
    struct Case {
        Json countdown_seconds;
        char const* phase;
        std::int64_t ends_after;
    };
    // Zero and negative lengths skip the countdown, and 25 is cut to 10 seconds. The 2.5 row gives
    // 3000 ms, the same length the default config gives.
    Case const cases[] = {
        { 3, "countdown", 3000 },
        { 0, "battle", 0 },
        { -4, "battle", 0 },
        { 25, "countdown", 10'000 },
        { 2.5, "countdown", 3000 },
    };
    for (auto const& test_case : cases) {
        ManualClock clock(GAME_START_MS);
        auto state = game_new_state("s", game_config_defaults(), 5, clock);
        // Moves time on between creation and start, so a phase start left over from creation would
        // differ by 1500 ms.
        clock.advance(1500ms);
        auto config = config_with({ { "countdownSeconds", test_case.countdown_seconds } });
        game_start_match(state, config, clock);
        EXPECT_EQ(state["phase"], test_case.phase) << test_case.countdown_seconds;
        EXPECT_EQ(state["phaseStartedAt"], GAME_START_MS + 1500);
        // With 3 seconds the end is 1500 + 3000 = 4500 ms after the base time. Without a countdown
        // the field is 0, not the start time.
        EXPECT_EQ(state["countdownEndsAt"], test_case.ends_after ? GAME_START_MS + 1500 + test_case.ends_after : 0);
        EXPECT_EQ(state["overlay"], config);
        EXPECT_EQ(state["seq"], 5) << "the caller raises seq";
        EXPECT_TRUE(state["lastEvent"].is_null() && state.contains("lastEvent"));
    }
}

TEST(GameStartMatch, ClearsAWonMatchButKeepsTheScores)
{
    ManualClock clock(GAME_START_MS);
    auto state = won_match(game_config_defaults(), GAME_START_MS + 10'000, clock);
    game_start_match(state, game_config_defaults(), clock);
    EXPECT_EQ(state["winner"], nullptr);
    // Compared as text because JSON equality treats 0 and 0.0 as equal, and the won match held
    // 100.0.
    EXPECT_EQ(to_compact_json(state["leftPower"]), "0");
    EXPECT_EQ(to_compact_json(state["rightPower"]), "0");
    EXPECT_EQ(state["lastEvent"], nullptr);
    EXPECT_EQ(state["latestGiftSeq"], 0);
    EXPECT_EQ(state["processedMessageSeqs"], Json::array());
    EXPECT_EQ(state["autoResetAt"], 0);
    EXPECT_EQ(state["leftScore"], 2);
    EXPECT_EQ(state["rightScore"], 1);
}

TEST(GameTick, EndsTheCountdownExactlyAtItsEnd)
{
    ManualClock clock(GAME_START_MS);
    auto state = game_new_state("s", game_config_defaults(), 0, clock);
    game_start_match(state, game_config_defaults(), clock);
    clock.set_unix_ms(GAME_START_MS + 2999);
    // The copy covers the whole state, so an early tick may not touch the sequence number either.
    auto before = state;
    game_tick(state, clock);
    EXPECT_EQ(state, before);

    // The end is inclusive: 2999 ms is still countdown, 3000 ms is already battle.
    clock.set_unix_ms(GAME_START_MS + 3000);
    game_tick(state, clock);
    EXPECT_EQ(state["phase"], "battle");
    EXPECT_EQ(state["phaseStartedAt"], GAME_START_MS + 3000);
    EXPECT_EQ(state["seq"], 1);

    clock.advance(1h);
    game_tick(state, clock);
    EXPECT_EQ(state["seq"], 1) << "a running battle has nothing due";
}

TEST(GameTick, AutomaticResetStartsAgainOrGoesIdle)
{
    ManualClock clock(GAME_START_MS);
    auto starting = won_match(config_with({ { "autoStartMatch", true } }), GAME_START_MS + 10'000, clock);
    auto idling = won_match(game_config_defaults(), GAME_START_MS + 10'000, clock);

    clock.set_unix_ms(GAME_START_MS + 9'999);
    auto unchanged = starting;
    game_tick(starting, clock);
    EXPECT_EQ(starting, unchanged);

    clock.set_unix_ms(GAME_START_MS + 10'000);
    game_tick(starting, clock);
    EXPECT_EQ(starting["phase"], "countdown");
    // The reset also starts a match, yet 40 goes up only once, to 41.
    EXPECT_EQ(starting["seq"], 41);
    EXPECT_EQ(starting["leftScore"], 2);
    EXPECT_EQ(starting["rightScore"], 1);
    EXPECT_EQ(starting["winner"], nullptr);
    // The reset falls at 10,000 ms and the default countdown adds 3,000.
    EXPECT_EQ(starting["countdownEndsAt"], GAME_START_MS + 13'000);

    game_tick(idling, clock);
    // Without autoStartMatch the reset equals a newly built state at the current time, so the
    // scores 2 and 1 are dropped as well.
    auto expected = game_new_state("room-1", game_config_defaults(), 41, clock);
    EXPECT_EQ(idling, expected);
    EXPECT_FALSE(idling.contains("lastEvent"));
}

TEST(GameTick, AutomaticResetKeepsANullOverlayAndFillsAMissingOne)
{
    ManualClock clock(GAME_START_MS);
    auto with_null = won_match(nullptr, GAME_START_MS, clock);
    game_tick(with_null, clock);
    EXPECT_EQ(with_null["phase"], "idle");
    EXPECT_TRUE(with_null.contains("overlay") && with_null["overlay"].is_null());

    auto without = won_match(nullptr, GAME_START_MS, clock);
    // A missing key and a null value are different cases: only the missing one is filled with the
    // defaults.
    without.erase("overlay");
    game_tick(without, clock);
    EXPECT_EQ(without["overlay"], game_config_defaults());
}

TEST(GameTick, AutomaticResetNamesABlankSessionDefault)
{
    ManualClock clock(GAME_START_MS);
    for (Json session_id : { Json(" \t"), Json(7), Json(nullptr) }) {
        auto state = won_match(game_config_defaults(), GAME_START_MS, clock);
        state["sessionId"] = session_id;
        // The fraction is not rounded: 2.5 counts as 0, and the reset raises that to 1.
        state["seq"] = 2.5;
        game_tick(state, clock);
        EXPECT_EQ(state["sessionId"], "default") << session_id;
        EXPECT_EQ(state["seq"], 1) << "a fractional seq reads as 0";
    }
}

TEST(GameTick, LeavesOtherPhasesAlone)
{
    // The clock stands 50 seconds past both deadlines set below, so only the phase value can keep
    // the state unchanged.
    ManualClock clock(GAME_START_MS + 50'000);
    struct Case {
        Json phase;
        char const* note;
    };
    Case const cases[] = {
        { "Winner", "letter case differs" },
        { "COUNTDOWN", "letter case differs" },
        { " winner", "no trimming" },
        { 3, "not a text" },
        { "battle", "nothing timed" },
    };
    for (auto const& test_case : cases) {
        auto state = won_match(game_config_defaults(), GAME_START_MS, clock);
        state["countdownEndsAt"] = GAME_START_MS;
        state["phase"] = test_case.phase;
        auto before = state;
        game_tick(state, clock);
        EXPECT_EQ(state, before) << test_case.note;
    }

    // Zero means that no reset is scheduled. It is not read as a time long past.
    auto no_reset = won_match(game_config_defaults(), 0, clock);
    auto before = no_reset;
    game_tick(no_reset, clock);
    EXPECT_EQ(no_reset, before) << "a win without a reset time waits for a control request";
}

TEST(GameBumpSeq, CountsFromAnIntegerReadingAndSaturates)
{
    struct Case {
        Json seq;
        std::int64_t expected;
    };
    // The text "7" is not parsed and counts as 0. The largest 64-bit value stays where it is
    // instead of overflowing.
    Case const cases[] = {
        { 40, 41 },
        { 2.5, 1 },
        { "7", 1 },
        { nullptr, 1 },
        { std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() },
    };
    for (auto const& test_case : cases) {
        Json state { { "seq", test_case.seq } };
        game_bump_seq(state);
        EXPECT_EQ(state["seq"], test_case.expected) << test_case.seq;
        // Needed beside the equality check, which would also accept 1.0.
        EXPECT_TRUE(state["seq"].is_number_integer());
    }
    Json missing = Json::object();
    game_bump_seq(missing);
    EXPECT_EQ(missing["seq"], 1);
}
