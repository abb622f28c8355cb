#include "game/game_state.hpp"
#include "../live_session/tiktok_state.hpp"
