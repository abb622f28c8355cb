#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "game/game_sessions.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vanto::game {

// What the game handlers need of the shared state: the battles behind their guard, and the
// clock. Every handler holds the guard from the lookup to the copy of its reply and takes no
// other lock meanwhile.
struct GameContext {
    Guarded<GameStates>* games = nullptr;
    std::shared_ptr<Clock const> clock;
};

inline constexpr std::size_t MAX_PROCESSED_MESSAGE_SEQS = 120;
inline constexpr double MAX_HIT_AMOUNT = 999;

// The session a request names: the body's "sid" (or, without one, its "sessionId") when it
// is a non-blank text, else the query's sid when not blank, else "default"; trimmed. The POST
// routes pass only their body, the GET route only its query.
std::string game_session_id(Json const* body, std::optional<std::string> const& query_sid);

// GET /api/game/state: the session's battle, created with the default configuration.
Result<GameState> game_state_for_overlay(GameContext const& context, std::optional<std::string> const& sid);
// POST /api/game/state: stores the body's overlay (the defaults without one).
Result<GameState> game_update_config(GameContext const& context, Json const& body);
// POST /api/game/control: "reset" makes a fresh idle battle, "skipCountdown" jumps to the
// battle phase, any other action starts a match.
Result<GameState> game_control(GameContext const& context, Json const& body);
// POST /api/game/power: applies one hit whose amount the page computed from a gift.
Result<GameState> game_apply_gifts(GameContext const& context, Json const& body);

}
