#include "live_session/tiktok_state.hpp"
#include "shell/desktop_state.hpp"
