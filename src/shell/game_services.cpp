/*
 * Fills a table of callbacks that hand the overlay server's game requests to the game functions,
 * all working on one shared, constant context made from the application state.
 */
#include "shell/game_services.hpp"

#include "game/game_requests.hpp"
#include "shell/desktop_state.hpp"

namespace vanto {

// The state must not be null: its games and clock are taken here, before a callback runs.
overlay::GameServices game_services(std::shared_ptr<DesktopState> state)
{
    // The context points into the state, which the captured pointer keeps alive.
    auto context = std::make_shared<game::GameContext const>(game::GameContext { &state->games, state->clock });
    overlay::GameServices services;
    services.game_state_for_overlay
        = [state, context](overlay::OptionalText const& sid) { return game::game_state_for_overlay(*context, sid); };
    services.game_update_config
        = [state, context](Json const& body) { return game::game_update_config(*context, body); };
    services.game_apply_gifts = [state, context](Json const& body) { return game::game_apply_gifts(*context, body); };
    services.game_control = [state, context](Json const& body) { return game::game_control(*context, body); };
    return services;
}

}
