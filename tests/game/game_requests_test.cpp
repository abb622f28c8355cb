/*
 * Drives the game's requests (gifts, control, storing a configuration, reading the overlay)
 * against one guarded set of sessions and a clock moved by hand. Each request takes the context,
 * finds or creates its session and returns the battle's whole state, which the tests check member
 * by member, often through seq, the count of changes. Countdown ends and automatic resets that
 * have fallen due show up on the next request after the clock was moved. Later tests cover a
 * failing lock holder, the bound on the number of sessions and hits from several threads.
 */
#include "game/game_requests.hpp"

#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vanto;
using namespace vanto::game;
using namespace std::chrono_literals;

namespace {

// Expected times are this value plus what the test has advanced the clock, so a 3 s countdown
// begun at once ends at START_MS + 3000.
constexpr std::int64_t START_MS = 1'700'000'000'000;

// GoogleTest builds a new fixture for each test, so every test begins with no sessions and the
// clock at START_MS. The context points at games, so games has to be declared before it and
// outlive it.
struct GameRequests : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(START_MS);
    Guarded<GameStates> games { GameStates {}, GAME_STATE_LOCK_FAILED };
    GameContext context { &games, clock };

    GameState get(std::optional<std::string> sid = std::nullopt)
    {
        return game_state_for_overlay(context, sid).value();
    }
    GameState power(char const* body) { return game_apply_gifts(context, Json::parse(body)).value(); }
    GameState control(char const* body) { return game_control(context, Json::parse(body)).value(); }
    GameState configure(char const* body) { return game_update_config(context, Json::parse(body)).value(); }

    // Replaces fields of a session's stored battle, as earlier hits would have left them.
    void patch(std::string const& sid, Json const& fields)
    {
        // The lock is held until the function returns, so the lookup and the change happen as one
        // step.
        auto locked = games.lock().value();
        auto* state = locked->find(sid);
        // A fatal assertion leaves only this helper, not the test that called it, and it compiles
        // only in a function returning void.
        ASSERT_NE(state, nullptr);
        state->update(fields);
    }
};

}

TEST(GameSessionId, BodyThenQueryThenDefault)
{
    struct Case {
        char const* body;
        std::optional<std::string> query;
        char const* expected;
    };
    // Within the body, a sid that is present decides even when it is unusable: a 7 or null there
    // hides a valid sessionId. The query is used when the body gives no name, as the last case
    // shows, and "default" comes last. Names are trimmed but keep their case.
    Case const cases[] = {
        { R"({"sid":" room "})", std::nullopt, "room" },
        { R"({"sessionId":"room-2"})", std::nullopt, "room-2" },
        { R"({"sid":"a","sessionId":"b"})", std::nullopt, "a" },
        { R"({"sid":7,"sessionId":"room"})", std::nullopt, "default" },
        { R"({"sid":null,"sessionId":"room"})", std::nullopt, "default" },
        { R"({"sid":"  ","sessionId":"room"})", std::nullopt, "default" },
        { R"({"sessionId":""})", std::nullopt, "default" },
        { R"(["sid"])", std::nullopt, "default" },
        { R"({"sid":"Room"})", std::nullopt, "Room" },
        { nullptr, " q ", "q" },
        { nullptr, " ", "default" },
        { nullptr, "", "default" },
        { nullptr, std::nullopt, "default" },
        { R"({"sid":5})", "q", "q" },
    };
    for (auto const& test_case : cases) {
        std::optional<Json> body;
        // A case without body text passes a null pointer, which is a different input from a body
        // that names no session.
        if (test_case.body)
            body = Json::parse(test_case.body);
        EXPECT_EQ(game_session_id(body ? &*body : nullptr, test_case.query), test_case.expected)
            << (test_case.body ? test_case.body : "no body") << " / " << test_case.query.value_or("no query");
    }
}

TEST_F(GameRequests, FirstHitOfANewSessionStartsTheBattle)
{
    auto state = power(R"({"amount": 5})");
    auto defaults = to_compact_json(game_config_defaults());
    // The text comparison shows which members the hit touched: leftPower has become the
    // floating-point 5.0, while rightPower is still the integer 0. A hit without a messageSeq gets
    // 0 at the end of its id.
    EXPECT_EQ(to_compact_json(state),
        R"({"autoResetAt":0,"countdownEndsAt":0,"lastEvent":{"amount":5.0,"at":1700000000000,"id":"game-hit-1700000000000-0",)"
        R"("label":"Gift","side":"left"},"latestGiftSeq":0,"leftPower":5.0,"leftScore":0,"ok":true,"overlay":)"
            + defaults
            + R"(,"phase":"battle","phaseStartedAt":1700000000000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,)"
              R"("seq":1,"sessionId":"default","winner":null})");
    // Reading straight afterwards must return the same state, seq included.
    EXPECT_EQ(get(), state);
}

TEST_F(GameRequests, GetNamesDefaultForAMissingOrBlankSidAndNeverRaisesSeq)
{
    auto first = get();
    for (std::optional<std::string> sid :
        { std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" ") })
        EXPECT_EQ(get(sid), first);
    EXPECT_EQ(first["sessionId"], "default");
    EXPECT_EQ(first["seq"], 0);
    EXPECT_FALSE(first.contains("lastEvent"));
    // All four reads named the same session, so just one was created.
    EXPECT_EQ(games.lock().value()->size(), 1u);
}

TEST_F(GameRequests, RepeatedMessageSeqCountsOnce)
{
    // The messageSeq is what makes a hit recognisable: it ends the event's id and joins the
    // processed list.
    auto first = power(R"({"sid":"r","amount":3,"messageSeq":17,"label":" Mawar "})");
    EXPECT_EQ(first["leftPower"], 3.0);
    EXPECT_EQ(first["lastEvent"]["id"], "game-hit-1700000000000-17");
    EXPECT_EQ(first["lastEvent"]["label"], "Mawar");
    EXPECT_EQ(first["processedMessageSeqs"], Json::array({ 17 }));
    EXPECT_EQ(first["latestGiftSeq"], 17);
    clock->advance(5ms);
    // The repeat returns the earlier state unchanged; had it counted, the new time, power and seq
    // would show.
    EXPECT_EQ(power(R"({"sid":"r","amount":3,"messageSeq":17})"), first);
    // Seqs below 1 are no seqs at all: such hits always count.
    auto unnumbered = power(R"({"sid":"r","amount":1,"messageSeq":0})");
    unnumbered = power(R"({"sid":"r","amount":1,"messageSeq":-2})");
    // 3 from the numbered hit and 1 from each of the two unnumbered ones.
    EXPECT_EQ(unnumbered["leftPower"], 5.0);
    EXPECT_EQ(unnumbered["processedMessageSeqs"], Json::array({ 17 }));
}

TEST_F(GameRequests, AmountsAreClampedAndNonPositiveOnesChangeNothing)
{
    // The clamped amount is read from the event because leftPower stops at the default target of
    // 100.
    EXPECT_EQ(power(R"({"sid":"a","amount":1500})")["lastEvent"]["amount"], 999.0);
    // Starts a new match with a target high enough for the full 999 to show in leftPower.
    control(R"({"sid":"a","overlay":{"targetPercent":5000}})");
    auto big = power(R"({"sid":"a","amount":1500})");
    EXPECT_EQ(big["leftPower"], 999.0);

    for (char const* body : { R"({"sid":"b","amount":-3,"messageSeq":4})", R"({"sid":"b","amount":0,"messageSeq":4})",
             R"({"sid":"b","amount":"5","messageSeq":4})", R"({"sid":"b"})" }) {
        auto state = power(body);
        EXPECT_EQ(state["seq"], 0) << body;
        EXPECT_EQ(state["phase"], "idle") << body;
        EXPECT_EQ(state["processedMessageSeqs"], Json::array()) << body << ": a refused hit records no seq";
    }
    // The refused hits above carried the same seq 4; since none of them recorded it, this valid
    // hit still counts.
    EXPECT_EQ(power(R"({"sid":"b","amount":2.5,"messageSeq":4})")["leftPower"], 2.5);
}

TEST_F(GameRequests, OnlyTheExactTextRightHitsTheRight)
{
    struct Case {
        char const* side;
        char const* field;
    };
    Case const cases[] = {
        { R"("right")", "rightPower" },
        { R"("Right")", "leftPower" },
        { R"(" right")", "leftPower" },
        { R"("left")", "leftPower" },
        { "1", "leftPower" },
        { "null", "leftPower" },
    };
    int n = 0;
    for (auto const& test_case : cases) {
        // A session for each case keeps the powers from adding up across cases.
        auto sid = "side-" + std::to_string(n++);
        // The side goes in as raw JSON text, so a case can also supply a number or null.
        auto state = power((R"({"sid":")" + sid + R"(","amount":4,"side":)" + test_case.side + "}").c_str());
        EXPECT_EQ(state[test_case.field], 4.0) << test_case.side;
        EXPECT_EQ(state["lastEvent"]["side"], std::string(test_case.field) == "rightPower" ? "right" : "left");
    }
    EXPECT_EQ(power(R"({"sid":"none","amount":4})")["leftPower"], 4.0);
}

TEST_F(GameRequests, ReachingTheTargetWinsAndSchedulesTheReset)
{
    power(R"({"sid":"w","amount":95})");
    clock->advance(2s);
    auto won = power(R"({"sid":"w","amount":12,"messageSeq":3})");
    // 95 + 12 would be 107, but power is capped at the target of 100.
    EXPECT_EQ(won["leftPower"], 100.0);
    EXPECT_EQ(won["lastEvent"]["amount"], 12.0) << "the whole hit is reported although the cap let less count";
    EXPECT_EQ(won["phase"], "winner");
    EXPECT_EQ(won["winner"], "left");
    EXPECT_EQ(won["leftScore"], 1);
    EXPECT_EQ(won["phaseStartedAt"], START_MS + 2000);
    // The win came 2 s after the start and the default reset delay is 10 s, which makes 12 s.
    EXPECT_EQ(won["autoResetAt"], START_MS + 12'000);
    EXPECT_EQ(won["seq"], 2);

    // A hit on a won match changes nothing, not even seq.
    clock->advance(9999ms - 2s);
    // The clock stands at 9999 ms, short of the reset due at 12000 ms, so the match is still won
    // and the hit is refused.
    EXPECT_EQ(power(R"({"sid":"w","amount":5,"side":"right","messageSeq":4})"), won);
}

TEST_F(GameRequests, ALateGiftAfterTheAutomaticResetCountsInTheNewMatch)
{
    power(R"({"sid":"late","amount":100,"messageSeq":3})");
    // Exactly the reset delay: a reset is due as soon as its time is reached, not only once it has
    // passed.
    clock->advance(10s);
    // One request does both steps in order: it first carries out the due reset, which also empties
    // the processed seqs, and then applies the hit to the new match. In the other order the hit
    // would be lost on the won match.
    auto state = power(R"({"sid":"late","amount":6,"side":"right","messageSeq":3})");
    EXPECT_EQ(state["phase"], "battle");
    EXPECT_EQ(state["leftScore"], 0) << "without autoStartMatch the reset clears the scores";
    EXPECT_EQ(state["rightPower"], 6.0);
    EXPECT_EQ(state["processedMessageSeqs"], Json::array({ 3 })) << "a seq of the old match counts again";
    EXPECT_EQ(state["seq"], 3) << "win 1, reset 2, hit 3";
}

TEST_F(GameRequests, WinAndResetSettingsComeFromTheStoredOverlay)
{
    struct Case {
        char const* overlay;
        std::int64_t reset_after;
    };
    // A reset_after of -1 stands for no automatic reset, and -2 for an overlay that cannot be
    // used. 9223372036854775 seconds still fit 64 bits as milliseconds, with only 807 to spare, so
    // adding START_MS overflows; the largest value overflows in the conversion itself. Both then
    // count as no reset.
    Case const cases[] = {
        { R"({"targetPercent":10,"autoResetSeconds":30})", 30'000 },
        { R"({"targetPercent":10,"autoResetSeconds":0})", -1 },
        { R"({"targetPercent":10,"autoResetSeconds":-5})", -1 },
        { R"({"targetPercent":10,"autoResetSeconds":1.5})", 10'000 },
        { R"({"targetPercent":10,"autoResetSeconds":9223372036854775})", -1 },
        { R"({"targetPercent":10,"autoResetSeconds":9223372036854775807})", -1 },
        { "null", -2 },
    };
    for (auto const& test_case : cases) {
        auto body = std::string(R"({"sid":"cfg","overlay":)") + test_case.overlay + "}";
        configure(body.c_str());
        // Storing a configuration starts nothing, so this puts the session into battle under the
        // new settings.
        control(R"({"sid":"cfg","action":"skipCountdown"})");
        auto state = power(R"({"sid":"cfg","amount":10})");
        if (test_case.reset_after == -2) {
            // No usable overlay: target 100 and a reset after 10 s.
            EXPECT_EQ(state["phase"], "battle");
            // 10 + 90 reaches the default target of 100.
            state = power(R"({"sid":"cfg","amount":90})");
            EXPECT_EQ(state["autoResetAt"], START_MS + 10'000);
        } else if (test_case.reset_after < 0) {
            // An autoResetAt of 0 means that no reset is scheduled.
            EXPECT_EQ(state["autoResetAt"], 0) << test_case.overlay;
            clock->advance(std::chrono::hours(24 * 365));
            EXPECT_EQ(get("cfg")["phase"], "winner") << test_case.overlay << ": only a control request ends it";
            // Sets the clock back after the year's jump, so the later cases can again expect times
            // counted from START_MS.
            clock->set_unix_ms(START_MS);
        } else {
            EXPECT_EQ(state["autoResetAt"], START_MS + test_case.reset_after) << test_case.overlay;
        }
        // Clears the win and the powers, as the next case uses the same session.
        control(R"({"sid":"cfg","action":"reset"})");
    }
}

TEST_F(GameRequests, AHitDuringTheCountdownCountsAndCanWin)
{
    // A control request without an action starts a match.
    auto started = control(R"({"sid":"c"})");
    EXPECT_EQ(started["phase"], "countdown");
    auto hit = power(R"({"sid":"c","amount":40,"side":"right"})");
    // The hit adds power but does not cut the countdown short.
    EXPECT_EQ(hit["phase"], "countdown");
    EXPECT_EQ(hit["rightPower"], 40.0);
    // 40 + 999 is capped at 100, and reaching the target ends the match although the countdown was
    // still running.
    auto won = power(R"({"sid":"c","amount":999,"side":"right"})");
    EXPECT_EQ(won["phase"], "winner");
    EXPECT_EQ(won["winner"], "right");
    EXPECT_EQ(won["rightScore"], 1);
}

TEST_F(GameRequests, TiesAtTheTargetGoToTheLeft)
{
    // 80 and 90 both stay below the default target of 100, so neither side has won yet.
    power(R"({"sid":"t","amount":80})");
    power(R"({"sid":"t","amount":90,"side":"right"})");
    // Lowering the target puts both sides above it; the next hit decides the tie.
    configure(R"({"sid":"t","overlay":{"targetPercent":50}})");
    auto state = power(R"({"sid":"t","amount":1,"side":"right"})");
    // The side that was hit is capped to the new target, even though that lowers it from 90 to 50.
    // The left side was not hit and keeps its 80.
    EXPECT_EQ(state["rightPower"], 50.0);
    EXPECT_EQ(state["leftPower"], 80.0);
    EXPECT_EQ(state["winner"], "left");
    EXPECT_EQ(state["leftScore"], 1);
}

TEST_F(GameRequests, KeepsTheNewest120MessageSeqs)
{
    // The high target keeps the match from being won, and a countdown of 0 goes straight to
    // battle.
    control(R"({"sid":"m","overlay":{"targetPercent":100000,"countdownSeconds":0}})");
    GameState state;
    // The seqs run from 10 to 1210, one more than the list holds, so the oldest, 10, drops out and
    // 20 becomes the first.
    for (int seq = 1; seq <= 121; ++seq)
        state = power((R"({"sid":"m","amount":1,"messageSeq":)" + std::to_string(seq * 10) + "}").c_str());
    auto const& seqs = state["processedMessageSeqs"];
    ASSERT_EQ(seqs.size(), MAX_PROCESSED_MESSAGE_SEQS);
    EXPECT_EQ(seqs.front(), 20);
    EXPECT_EQ(seqs.back(), 1210);
    EXPECT_EQ(state["latestGiftSeq"], 1210);
    // latestGiftSeq is the largest, not the latest.
    EXPECT_EQ(power(R"({"sid":"m","amount":1,"messageSeq":5})")["latestGiftSeq"], 1210);
}

TEST_F(GameRequests, ControlStartsResetsAndSkips)
{
    // An empty body means the default session and the start action, with the default countdown of
    // 3 s.
    auto started = control("{}");
    EXPECT_EQ(started["phase"], "countdown");
    EXPECT_EQ(started["countdownEndsAt"], START_MS + 3000);
    EXPECT_EQ(started["seq"], 1);
    EXPECT_EQ(started["overlay"], game_config_defaults());

    // An action that is not recognised acts as a start, so this begins the countdown again and
    // raises seq.
    auto capital = control(R"({"action":"Reset"})");
    EXPECT_EQ(capital["phase"], "countdown") << "actions compare exactly";
    EXPECT_EQ(capital["seq"], 2);

    power(R"({"amount":100})");
    auto reset = control(R"({"action":" reset "})");
    // A reset gives a brand new state except for seq, which goes on counting: start, unknown
    // action, winning hit and reset make 4.
    EXPECT_EQ(reset, game_new_state("default", game_config_defaults(), 4, *clock));

    // A control request without overlay keeps the stored configuration.
    configure(R"({"overlay":{"countdownSeconds":0,"targetPercent":20}})");
    // The stored countdown of 0 applies to this start, so the match is in battle at once.
    auto restarted = control(R"({"action":"start"})");
    EXPECT_EQ(restarted["phase"], "battle");
    EXPECT_EQ(restarted["overlay"]["targetPercent"], 20);
}

TEST_F(GameRequests, SkipCountdownAfterAWinKeepsWinnerAndPowers)
{
    control(R"({"sid":"s","overlay":{"targetPercent":10}})");
    auto won = power(R"({"sid":"s","amount":12,"messageSeq":1})");
    ASSERT_EQ(won["phase"], "winner");
    // Skipping moves the phase to battle and clears the countdown's end but leaves the result of
    // the match in place, unlike a start or a reset.
    auto skipped = control(R"({"sid":"s","action":"skipCountdown"})");
    EXPECT_EQ(skipped["phase"], "battle");
    EXPECT_EQ(skipped["winner"], "left");
    EXPECT_EQ(skipped["leftPower"], 10.0);
    EXPECT_EQ(skipped["leftScore"], 1);
    EXPECT_EQ(skipped["countdownEndsAt"], 0);
    // The overlay is stored as it was sent. Defaults are not merged into it; they fill the gaps
    // when a setting is read.
    EXPECT_EQ(skipped["overlay"], Json::parse(R"({"targetPercent":10})"));
    // The left side is still at the target, so the next hit of either side wins again.
    auto again = power(R"({"sid":"s","amount":1,"side":"right","messageSeq":2})");
    EXPECT_EQ(again["phase"], "winner");
    EXPECT_EQ(again["winner"], "left");
    EXPECT_EQ(again["leftScore"], 2);
}

TEST_F(GameRequests, StoringAConfigurationDoesNotRestartTheMatch)
{
    control(R"({"sid":"k"})");
    power(R"({"sid":"k","amount":30})");
    // The new countdown of 0 does not touch the countdown already running; it takes effect at the
    // next start. The store still raises seq, to 3 after the start and the hit.
    auto stored = configure(R"({"sid":"k","overlay":{"countdownSeconds":0,"name":"X"}})");
    EXPECT_EQ(stored["phase"], "countdown");
    EXPECT_EQ(stored["leftPower"], 30.0);
    EXPECT_EQ(stored["seq"], 3);
    EXPECT_EQ(stored["overlay"], Json::parse(R"({"countdownSeconds":0,"name":"X"})"));

    // An explicit null is stored as null, which differs from leaving the overlay out.
    auto nulled = configure(R"({"sid":"k","overlay":null})");
    EXPECT_TRUE(nulled.contains("overlay") && nulled["overlay"].is_null());
    EXPECT_EQ(control(R"({"sid":"k"})")["countdownEndsAt"], START_MS + 3000) << "a null overlay reads as defaults";

    // Leaving the overlay out here brings back the defaults, whereas a control request without one
    // keeps the stored configuration.
    auto restored = configure(R"({"sid":"k"})");
    EXPECT_EQ(restored["overlay"], game_config_defaults());

    // A new session stores the given configuration from its first request.
    auto fresh = configure(R"({"sid":"new","overlay":"plain text"})");
    // Any JSON value is stored, even a text; the settings read from it are then the defaults.
    EXPECT_EQ(fresh["overlay"], "plain text");
    EXPECT_EQ(fresh["seq"], 1);
}

TEST_F(GameRequests, TheCountdownEndsOnTheNextRead)
{
    control(R"({"sid":"tick"})");
    // One millisecond short of the 3 s countdown.
    clock->advance(2999ms);
    EXPECT_EQ(get("tick")["phase"], "countdown");
    clock->advance(1ms);
    auto battle = get("tick");
    EXPECT_EQ(battle["phase"], "battle");
    // The read that finds the countdown over makes the change and raises seq once; the next read
    // finds nothing due and leaves seq alone.
    EXPECT_EQ(battle["seq"], 2);
    EXPECT_EQ(get("tick")["seq"], 2);
}

TEST_F(GameRequests, CountersSaturateInsteadOfWrapping)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    get("full");
    // The read above created the session, without which patch would have nothing to find. With seq
    // at the maximum, one more change would wrap to a negative number if the counter did not stop
    // there.
    patch("full", { { "seq", max }, { "leftScore", max } });
    EXPECT_EQ(control(R"({"sid":"full","action":"reset"})")["seq"], max);
    // Patched again because the reset cleared the score. The hit that follows wins, so it would
    // raise both seq and leftScore.
    patch("full", { { "seq", max }, { "leftScore", max } });
    auto won = power(R"({"sid":"full","amount":999})");
    EXPECT_EQ(won["seq"], max);
    EXPECT_EQ(won["leftScore"], max);
}

// A holder that unwinds part way through a change costs only the battle it was changing, the
// most recently used one, which starts afresh; the others and every route go on.
TEST_F(GameRequests, AHolderThatUnwindsCostsOnlyTheBattleItChanged)
{
    auto other = control(R"({"sid":"other","action":"start"})");
    control(R"({"sid":"kept","action":"start"})");
    // Confirms that the battle is under way, so that an idle phase later proves a fresh start. The
    // read also makes "kept" the most recently used session, which decides the battle that is
    // lost.
    EXPECT_NE(get("kept")["phase"], PHASE_IDLE);
    // The holder's exception passes through to its caller, and the lock has to stay usable for the
    // requests below.
    EXPECT_THROW(
        games.with([](GameStates&) { throw std::runtime_error("holder failed"); }).value(), std::runtime_error);
    Json body = Json::parse(R"({"sid":"kept","amount":5})");
    // The overlay read has to come first: a braced list is evaluated from left to right, and the
    // later requests change the battle, so only the first answer shows it idle.
    std::vector<Result<GameState>> answers {
        game_state_for_overlay(context, std::string("kept")),
        game_update_config(context, body),
        game_control(context, body),
        game_apply_gifts(context, body),
    };
    for (auto const& answer : answers)
        EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answers.front()->at("phase"), PHASE_IDLE);
    // The clock has not moved, so the other battle must still be in the phase its start gave it.
    EXPECT_EQ(get("other")["phase"], other["phase"]);
}

TEST(GameSessionsBound, DropsTheLeastRecentlyUsedSession)
{
    ManualClock clock(START_MS);
    GameSessions sessions(3);
    for (char const* id : { "a", "b", "c" })
        sessions.put(id, game_new_state(id, nullptr, 5, clock));
    // Looking a session up counts as using it. After this "a" is newer than "b" and "c", so the
    // fourth entry pushes out "b" although "a" was added first.
    ASSERT_NE(sessions.find("a"), nullptr);
    sessions.put("d", game_new_state("d", nullptr, 0, clock));
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_FALSE(sessions.contains("b")) << "b was used least recently";
    EXPECT_TRUE(sessions.contains("a") && sessions.contains("c") && sessions.contains("d"));
    // Storing under an id already held replaces the state, here seq 5 by 9, and pushes nothing
    // out.
    sessions.put("a", game_new_state("a", nullptr, 9, clock));
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_EQ((*sessions.find("a"))["seq"], 9);
}

TEST_F(GameRequests, EveryNewSidTakesASlotOfABoundedMap)
{
    power(R"({"sid":"busy","amount":7})");
    // Reading an unknown sid creates a session, so these reads alone overfill the map. "busy" is
    // read again after every 100 new sids, which keeps it among the recently used ones while
    // viewer-0, read once, is dropped.
    for (int n = 0; n < 1200; ++n) {
        get("viewer-" + std::to_string(n));
        if (n % 100 == 0)
            get("busy");
    }
    auto locked = games.lock().value();
    EXPECT_EQ(locked->size(), GameSessions::DEFAULT_CAPACITY);
    EXPECT_TRUE(locked->contains("busy")) << "a session in use stays";
    EXPECT_FALSE(locked->contains("viewer-0"));
    EXPECT_TRUE(locked->contains("viewer-1199"));
}

TEST_F(GameRequests, ADroppedSessionStartsAfresh)
{
    power(R"({"sid":"gone","amount":7})");
    // A thousand newer sessions are enough to push out "gone", which is not used in between.
    for (int n = 0; n < 1000; ++n)
        get("other-" + std::to_string(n));
    auto fresh = get("gone");
    // Power and seq both begin at zero: nothing of a dropped battle is kept for when its sid
    // returns.
    EXPECT_EQ(fresh["leftPower"], 0);
    EXPECT_EQ(fresh["seq"], 0);
}

TEST_F(GameRequests, ConcurrentHitsCountEachSeqOnce)
{
    // The target is far above what all hits add up to, so no win stops the counting, and without a
    // countdown the match begins in battle.
    control(R"({"sid":"crowd","overlay":{"targetPercent":1000000000,"countdownSeconds":0}})");
    // Every seq is posted by two threads, racing each other. A round holds 40 seqs, so both
    // posts of a seq fall within the 120 newest recorded ones and the second is refused.
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 25;
    constexpr int SEQS_PER_ROUND = 5;
    // Gives each combination its own number, from 1 to 1000 without gaps: thread 1, round 2, i 3
    // gives (2 * 8 + 1) * 5 + 3 + 1 = 21 * 4 + 5 = 89.
    auto seq_of = [](int thread, int round, int i) { return (round * THREADS + thread) * SEQS_PER_ROUND + i + 1; };
    auto body_of = [](int seq) {
        // Amount and side depend on the seq alone, so both posts of a seq are identical and it
        // makes no difference which one is counted.
        return Json { { "sid", "crowd" }, { "amount", seq % 7 + 1 }, { "messageSeq", seq },
            { "side", seq % 2 ? "left" : "right" } };
    };
    std::barrier round_end(THREADS);
    std::atomic<int> posts = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                // Each thread posts its own seqs upwards and its neighbour's downwards, the last
                // thread taking thread 0 as neighbour. So every seq is posted exactly twice, by
                // two different threads.
                for (int i = 0; i < SEQS_PER_ROUND; ++i) {
                    (void)game_apply_gifts(context, body_of(seq_of(t, round, i)));
                    (void)game_apply_gifts(context, body_of(seq_of((t + 1) % THREADS, round, SEQS_PER_ROUND - 1 - i)));
                    posts += 2;
                }
                // No thread may begin a round before all have finished the last one. Without the
                // wait, a slow thread could repeat a seq after more than 120 newer ones had pushed
                // it off the list, and it would count twice.
                round_end.arrive_and_wait();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 8 threads * 25 rounds * 5 seqs * 2 posts.
    ASSERT_EQ(posts.load(), 2000);

    constexpr int DISTINCT = THREADS * ROUNDS * SEQS_PER_ROUND;
    double left = 0;
    double right = 0;
    // Adds up each seq once by the same rule as body_of: seq 9, for example, gives 9 % 7 + 1 = 3
    // to the left. The amounts are small whole numbers, which doubles add exactly, so the order in
    // which the threads' hits arrived cannot change the sums.
    for (int seq = 1; seq <= DISTINCT; ++seq)
        (seq % 2 ? left : right) += seq % 7 + 1;
    auto state = get("crowd");
    EXPECT_EQ(state["leftPower"], left);
    EXPECT_EQ(state["rightPower"], right);
    EXPECT_EQ(state["seq"], 1 + DISTINCT) << "one for the start, one per applied hit";
    EXPECT_EQ(state["latestGiftSeq"], DISTINCT);
    EXPECT_EQ(state["phase"], "battle");
}
