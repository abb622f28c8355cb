#pragma once

#include "common/json.hpp"

#include <map>
#include <string>

namespace vanto::game {

// A gift battle's configuration and state are JSON objects that the game page owns; the
// server keeps them as they came.
using GameConfig = Json;
using GameState = Json;

// Battles per session id.
using GameStates = std::map<std::string, GameState>;

inline constexpr char const* GAME_STATE_LOCK_FAILED = "Game state lock failed";

// A fresh default gift battle configuration on every call.
GameConfig game_config_defaults();

}
