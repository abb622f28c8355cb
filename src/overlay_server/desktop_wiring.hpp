#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"

#include <memory>

namespace vanto {
struct DesktopState;
}

namespace vanto::overlay {

// The local store's kv entries of the shared state.
KvStore desktop_kv_store(std::shared_ptr<DesktopState> state);

// The overlay context over the registered shared state: its data directory, clock and
// members, the local store's kv and preference operations, and the stand-ins for every
// subsystem that the caller has not wired in yet (replace members of context.services).
OverlayContext desktop_overlay_context(std::shared_ptr<DesktopState> state);

// The bodies of the native commands upload_asset (argument "input": the UploadAssetInput
// object, or an array of its five values) and get_local_domain_status. The upload answers
// the UploadedAsset record with its fixed key order, or the error text.
Result<OrderedJson> upload_asset_command(DesktopState& state, Json const& input);
Json get_local_domain_status_command(DesktopState& state, std::uint16_t port = OVERLAY_PORT);

}
