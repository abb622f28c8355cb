/*
 * Plays the game through HTTP requests and compares the replies as text. The fixture opens a
 * database in a temporary folder, builds the shared state on it and gives the server the game
 * services made from that state. Tests move the clock and then ask for the state, which shows
 * whether a deadline has taken effect. The sequence number in each reply tells whether a request
 * changed anything.
 */
#include "fakes/overlay/desktop_context.hpp"
#include "game/game_config.hpp"
#include "overlay_server/server.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell/wiring/game_services.hpp"
#include "store/database.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace vanto;
using namespace vanto::test_support;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t START_MS = 1'700'000'000'000;

// The program's game routes over HTTP: the real overlay server on a free loopback port, over
// a real shared state in a temporary folder, wired as the program wires it, with a clock the
// test moves.
struct GameRoutes : ::testing::Test {
    // Declared first and so destroyed last, after the server and the state that use files in this
    // folder.
    TempDir dir { "vanto-game-routes" };
    // The same clock object goes into the state, so moving it here moves the time the game routes
    // see.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(START_MS);
    std::shared_ptr<DesktopState> state;
    std::unique_ptr<overlay::OverlayServer> server;
    std::uint16_t port = 0;

    void SetUp() override
    {
        auto database = store::open_database(dir.path() / "vanto.db");
        ASSERT_TRUE(database.has_value()) << database.error().text();
        store::LocalKey key {};
        key.fill(7);
        state = std::make_shared<DesktopState>(dir.path(), std::move(*database), key, clock);
        // The store's entries under stand-ins for the groups this test does not exercise.
        auto context = fakes::stand_in_desktop_context(state);
        // Must be set before the context is moved into the server below.
        context.services.game = wiring::game_services(state);
        overlay::OverlayServerOptions options;
        // Port 0 lets the system pick a free port, so the real number is known only after start().
        options.port = 0;
        server = std::make_unique<overlay::OverlayServer>(std::move(context), options);
        ASSERT_TRUE(server->start().has_value());
        port = server->port();
    }

    void TearDown() override
    {
        // A failed assertion in SetUp can leave the server unset, and TearDown still runs then.
        if (server)
            server->stop();
    }

    // The status line and the body of a reply.
    std::pair<std::string, std::string> post(char const* target, std::string const& body)
    {
        auto response = http_post(port, target, body);
        return { status_line(response), body_of(response) };
    }
    std::pair<std::string, std::string> get(std::string const& target)
    {
        auto response = http_get(port, target);
        return { status_line(response), body_of(response) };
    }
};

constexpr char const* OK = "HTTP/1.1 200 OK";
// The keys are already in ascending order, so the same text serves as request body and as part of
// the expected reply. The numbers drive the match below: 2 seconds of countdown, victory at 20,
// reset after 5 seconds.
constexpr char const* CONFIG = R"({"autoResetSeconds":5,"countdownSeconds":2,"name":"Duel","targetPercent":20})";

// A state reply as the server writes it: keys in ascending order, powers as the page reads them.
std::string state_text(std::string_view fields_before_overlay, std::string_view fields_after_overlay)
{
    // Doubled braces come out as single ones, so the result is one JSON object with the config
    // placed between the two field groups.
    return fmt::format(R"({{{},"ok":true,"overlay":{},{}}})", fields_before_overlay, CONFIG, fields_after_overlay);
}

}

TEST_F(GameRoutes, OneMatchFromStartToTheAutomaticReset)
{
    // The spaces around the sid are trimmed, as the reply's "duel-1" shows. Storing the overlay
    // raises the sequence number to 1.
    auto stored = post("/api/game/state", fmt::format(R"({{"sid":" duel-1 ","overlay":{}}})", CONFIG));
    EXPECT_EQ(stored.first, OK);
    EXPECT_EQ(stored.second,
        state_text(R"("autoResetAt":0,"countdownEndsAt":0,"latestGiftSeq":0,"leftPower":0,"leftScore":0)",
            R"("phase":"idle","phaseStartedAt":1700000000000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,"seq":1,"sessionId":"duel-1","winner":null)"));

    clock->advance(1s);
    // The countdown ends at 1000 + 2000 = 3000 ms after the base time. From here on "lastEvent" is
    // present, first as null.
    auto started = post("/api/game/control", R"({"sid":"duel-1","action":"start"})");
    EXPECT_EQ(started.first, OK);
    EXPECT_EQ(started.second,
        state_text(
            R"("autoResetAt":0,"countdownEndsAt":1700000003000,"lastEvent":null,"latestGiftSeq":0,"leftPower":0,"leftScore":0)",
            R"("phase":"countdown","phaseStartedAt":1700000001000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,"seq":2,"sessionId":"duel-1","winner":null)"));

    // The reply must match the start reply in full, so reading the state may not raise the
    // sequence number.
    clock->advance(1999ms);
    EXPECT_EQ(get("/api/game/state?sid=duel-1").second, started.second)
        << "1 ms before its end the countdown still runs";
    clock->advance(1ms);
    auto battle = get("/api/game/state?sid=duel-1");
    EXPECT_EQ(battle.second,
        state_text(
            R"("autoResetAt":0,"countdownEndsAt":1700000003000,"lastEvent":null,"latestGiftSeq":0,"leftPower":0,"leftScore":0)",
            R"("phase":"battle","phaseStartedAt":1700000003000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,"seq":3,"sessionId":"duel-1","winner":null)"));

    // The hit's id joins the time of the hit and its message seq. Powers turn into fractional
    // numbers with the first hit, while the untouched side stays 0.
    clock->advance(500ms);
    auto left_hit
        = post("/api/game/power", R"({"sid":"duel-1","side":"left","amount":5,"messageSeq":11,"label":"Mawar"})");
    EXPECT_EQ(left_hit.second,
        state_text(
            R"("autoResetAt":0,"countdownEndsAt":1700000003000,"lastEvent":{"amount":5.0,"at":1700000003500,"id":"game-hit-1700000003500-11","label":"Mawar","side":"left"},"latestGiftSeq":11,"leftPower":5.0,"leftScore":0)",
            R"("phase":"battle","phaseStartedAt":1700000003000,"processedMessageSeqs":[11],"rightPower":0,"rightScore":0,"seq":4,"sessionId":"duel-1","winner":null)"));

    auto right_hit
        = post("/api/game/power", R"({"sid":"duel-1","side":"right","amount":7.5,"messageSeq":12,"label":"Doughnut"})");
    // The label is left out here, yet the reply is the same: the message seq alone marks the
    // repeat. The sequence number stays at 5, which is why the win below gets 6.
    EXPECT_EQ(post("/api/game/power", R"({"sid":"duel-1","side":"right","amount":7.5,"messageSeq":12})").second,
        right_hit.second)
        << "a repeated message seq changes nothing";

    clock->advance(500ms);
    // Without a side the hit goes left, and without a label it is called "Gift". The power would
    // be 5 + 30 = 35 but stops at the target of 20, while the event keeps the full 30. The reset
    // is due at 4000 + 5000 = 9000 ms.
    auto won = post("/api/game/power", R"({"sid":"duel-1","amount":30,"messageSeq":13})");
    EXPECT_EQ(won.second,
        state_text(
            R"("autoResetAt":1700000009000,"countdownEndsAt":1700000003000,"lastEvent":{"amount":30.0,"at":1700000004000,"id":"game-hit-1700000004000-13","label":"Gift","side":"left"},"latestGiftSeq":13,"leftPower":20.0,"leftScore":1)",
            R"("phase":"winner","phaseStartedAt":1700000004000,"processedMessageSeqs":[11,12,13],"rightPower":7.5,"rightScore":0,"seq":6,"sessionId":"duel-1","winner":"left")"));

    // One millisecond before the reset the winning reply is still returned unchanged.
    clock->advance(4999ms);
    EXPECT_EQ(get("/api/game/state?sid=duel-1").second, won.second);
    clock->advance(1ms);
    // This config has no autoStartMatch, so the match goes idle: the left score falls from 1 to 0
    // and "lastEvent" disappears. The sequence number goes on from 6 to 7 and does not restart.
    auto reset = get("/api/game/state?sid=duel-1");
    EXPECT_EQ(reset.second,
        state_text(R"("autoResetAt":0,"countdownEndsAt":0,"latestGiftSeq":0,"leftPower":0,"leftScore":0)",
            R"("phase":"idle","phaseStartedAt":1700000009000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,"seq":7,"sessionId":"duel-1","winner":null)"));
}

TEST_F(GameRoutes, BodiesThatAreNoObjectsAndBlankSidsNameTheDefaultSession)
{
    // The encoded space is a blank sid, which gives the same session as an empty or absent one.
    // Sequence 0 shows that reading a new session does not count as a change.
    auto fresh = get("/api/game/state?sid=%20");
    EXPECT_EQ(fresh.first, OK);
    auto defaults = to_compact_json(game::game_config_defaults());
    EXPECT_EQ(fresh.second,
        fmt::format(
            R"({{"autoResetAt":0,"countdownEndsAt":0,"latestGiftSeq":0,"leftPower":0,"leftScore":0,"ok":true,"overlay":{},)"
            R"("phase":"idle","phaseStartedAt":1700000000000,"processedMessageSeqs":[],"rightPower":0,"rightScore":0,"seq":0,"sessionId":"default","winner":null}})",
            defaults));
    EXPECT_EQ(get("/api/game/state").second, fresh.second);
    EXPECT_EQ(get("/api/game/state?sid=").second, fresh.second);

    // An unreadable body counts as an empty one: a hit without amount changes nothing, a
    // control request starts the default session's match.
    EXPECT_EQ(post("/api/game/power", "{not json").second, fresh.second);
    auto started = post("/api/game/control", "[1,2]");
    EXPECT_EQ(started.first, OK);
    EXPECT_NE(started.second.find(R"("phase":"countdown")"), std::string::npos) << started.second;
    EXPECT_NE(started.second.find(R"("sessionId":"default")"), std::string::npos);
    EXPECT_NE(post("/api/game/power", R"({"sid":7,"sessionId":"other","amount":3})").second.find(R"("leftPower":3.0)"),
        std::string::npos);
}

// A holder of the game lock that unwinds costs only the battle it was changing: every route
// answers as usual afterwards instead of the lock's failure text.
TEST_F(GameRoutes, EveryRouteAnswersAfterAGameLockHolderUnwinds)
{
    // Creates the session first, so the later requests meet a game that existed before the
    // failure.
    ASSERT_EQ(get("/api/game/state?sid=kept").first, OK);
    // Throws while the lock is held and before touching any game, so only the unwinding itself is
    // put to the test.
    EXPECT_THROW(state->games.with([](game::GameStates&) { throw std::runtime_error("holder failed"); }).value(),
        std::runtime_error);
    std::pair<char const*, std::string> const requests[] = {
        { "GET", "/api/game/state?sid=kept" },
        { "POST", "/api/game/state" },
        { "POST", "/api/game/power" },
        { "POST", "/api/game/control" },
    };
    for (auto const& [method, target] : requests) {
        // All POST routes get the same body, since only the status and the absence of the lock
        // text are checked, not what each request does.
        auto reply = std::string(method) == "GET" ? get(target) : post(target.c_str(), R"({"sid":"kept","amount":5})");
        EXPECT_EQ(reply.first, OK) << target;
        // Searching the body also catches a lock failure reported under a 200 status.
        EXPECT_EQ(reply.second.find("lock failed"), std::string::npos) << target << ": " << reply.second;
    }
    // The lock must not stay marked as failed once the routes have used it again.
    EXPECT_FALSE(state->games.failed());
}
