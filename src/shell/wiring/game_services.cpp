/*
 * Turns the four game routes into calls on one shared GameContext. Each closure holds both that
 * context and the owner, because the context only points at the battles inside the DesktopState.
 */
#include "shell/wiring/game_services.hpp"

#include "game/game_requests.hpp"
#include "shell/desktop_state.hpp"

namespace vanto::wiring {

namespace {

// owner keeps whatever holds the battles alive for as long as a route may run.
overlay::GameServices services_over(std::shared_ptr<void const> const& owner, game::GameContext context)
{
    auto shared = std::make_shared<game::GameContext const>(std::move(context));
    overlay::GameServices services;
    services.game_state_for_overlay
        = [owner, shared](overlay::OptionalText const& sid) { return game::game_state_for_overlay(*shared, sid); };
    services.game_update_config = [owner, shared](Json const& body) { return game::game_update_config(*shared, body); };
    services.game_apply_gifts = [owner, shared](Json const& body) { return game::game_apply_gifts(*shared, body); };
    services.game_control = [owner, shared](Json const& body) { return game::game_control(*shared, body); };
    return services;
}

}

overlay::GameServices game_services(std::shared_ptr<DesktopState> state)
{
    // The context must be built before `state` is moved on the next line; afterwards the pointer
    // is null and could not be followed to `games` or `clock`.
    game::GameContext context { &state->games, state->clock };
    return services_over(std::move(state), context);
}

}
