#include "shell/wiring/desktop_wiring.hpp"

#include "overlay_server/static_assets.hpp"
#include "overlay_server/uploads.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/game_services.hpp"
#include "shell/wiring/stand_ins.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"

namespace vanto::wiring {

using namespace overlay;

std::shared_ptr<live_session::LiveSessionState const> live_session_state(std::shared_ptr<DesktopState> state)
{
    auto& desktop = *state;
    return std::make_shared<live_session::LiveSessionState const>(live_session::LiveSessionState {
        .tiktok = desktop.tiktok,
        .db = desktop.db,
        .cipher = desktop.cipher,
        .clock = desktop.clock,
        .log = desktop.log,
        .owner = std::move(state),
    });
}

KvStore desktop_kv_store(std::shared_ptr<DesktopState> state)
{
    KvStore kv;
    kv.get = [state](std::string const& name_space, std::string const& key) { return store::kv_get(state->store(), name_space, key); };
    kv.put = [state](std::string const& name_space, std::string const& key, Json const& value) {
        return store::kv_put(state->store(), name_space, key, value);
    };
    kv.remove = [state](std::string const& name_space, std::string const& key) { return store::kv_delete(state->store(), name_space, key); };
    return kv;
}

OverlayContext desktop_overlay_context(std::shared_ptr<DesktopState> state)
{
    OverlayContext context;
    context.data_dir = state->data_dir;
    context.clock = state->clock;
    auto clock = state->clock;
    context.services = stand_in_services({
        .data_dir = state->data_dir,
        .now_ms = [clock] { return clock->unix_ms(); },
        .kv = desktop_kv_store(state),
        .clock = state->clock,
    });
    context.services.game = game_services(state);
    auto& shell = context.services.shell;
    shell.read_preference = [state](std::string const& name_space, std::string const& key) {
        return store::read_preference(state->store(), name_space, key);
    };
    shell.write_preference = [state](std::string const& name_space, std::string const& key, Json const& value) {
        return store::write_preference(state->store(), name_space, key, value);
    };
    shell.remove_preference = [state](std::string const& name_space, std::string const& key) {
        return store::remove_preference(state->store(), name_space, key);
    };
    context.services.append_log_line = [state](std::string const& message) {
        if (state->log)
            state->log(message);
    };
    context.state = OverlayStateRefs {
        .runtime_clients = &state->runtime_clients,
        .dock_audio_leases = &state->dock_audio_leases,
        .overlay_server_status = &state->overlay_server,
        .active_connections = &state->active_connections,
    };
    return context;
}

Result<OrderedJson> upload_asset_command(DesktopState& state, Json const& input)
{
    auto parsed = input.is_array() ? deserialize_upload_asset_input_seq(input) : deserialize_upload_asset_input_map(input);
    if (!parsed)
        return fail(std::move(parsed).error());
    OverlayContext context;
    context.data_dir = state.data_dir;
    context.clock = state.clock;
    auto uploaded = TRY(upload_asset_body(context, std::move(*parsed)));
    return uploaded.to_json();
}

Json get_local_domain_status_command(DesktopState& state, std::uint16_t port)
{
    OverlayContext context;
    context.state.overlay_server_status = &state.overlay_server;
    context.port = port;
    return get_local_domain_status_body(context);
}

}
