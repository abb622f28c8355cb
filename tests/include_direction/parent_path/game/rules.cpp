#include "../live_session/tiktok_state.hpp"
#include "game/game_state.hpp"
