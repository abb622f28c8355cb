#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_state.hpp"
#include "overlay_server/context.hpp"

#include <memory>

namespace vanto {
struct DesktopState;
}

namespace vanto::wiring {

using overlay::KvStore;
using overlay::OverlayContext;

// The live session's slice of the shared state; it keeps the state alive.
std::shared_ptr<live_session::LiveSessionState const> live_session_state(std::shared_ptr<DesktopState> state);

// The local store's kv entries of the shared state.
KvStore desktop_kv_store(std::shared_ptr<DesktopState> state);

// The overlay context over the registered shared state: its data directory, clock and
// members, the local store's kv and preference operations, the gift battles of the state,
// and the stand-ins for every subsystem that the caller has not wired in yet (replace members
// of context.services).
OverlayContext desktop_overlay_context(std::shared_ptr<DesktopState> state);

// The bodies of the native commands upload_asset (argument "input": the UploadAssetInput
// object, or an array of its five values) and get_local_domain_status. The upload answers
// the UploadedAsset record with its fixed key order, or the error text.
Result<OrderedJson> upload_asset_command(DesktopState& state, Json const& input);
Json get_local_domain_status_command(DesktopState& state, std::uint16_t port = overlay::OVERLAY_PORT);

}
