#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"
#include "game/game_config.hpp"

#include <cstdint>
#include <string>

namespace vanto::game {

// One session's battle: the JSON object the game page polls and draws. Its members are
// written in ascending key order like every JSON value of the game.
using GameState = Json;

inline constexpr char const* GAME_STATE_LOCK_FAILED = "Game state lock failed";

inline constexpr char const* PHASE_IDLE = "idle";
inline constexpr char const* PHASE_COUNTDOWN = "countdown";
inline constexpr char const* PHASE_BATTLE = "battle";
inline constexpr char const* PHASE_WINNER = "winner";

// A new idle battle that takes config as its overlay; it has no lastEvent yet.
GameState game_new_state(std::string const& session_id, Json config, std::int64_t seq, Clock const& clock);

// Begins a match in place with config as the overlay: countdown (or battle without one),
// powers, winner and the recorded message seqs cleared, scores and seq kept.
void game_start_match(GameState& state, Json config, Clock const& clock);

// Applies the timed transition that is due, if any: the end of the countdown or the
// automatic reset after a win. There is no timer; every request that reads or changes a
// battle ticks it first.
void game_tick(GameState& state, Clock const& clock);

// seq + 1, saturating at the largest integer instead of wrapping.
void game_bump_seq(GameState& state);

}
