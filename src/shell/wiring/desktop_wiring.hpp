#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_app.hpp"
#include "live_session/live_session_state.hpp"
#include "overlay_server/context.hpp"
#include "song_requests/context.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vanto {
class EmbeddedAssets;
class ShellApp;
struct DesktopState;
}

namespace vanto::cloud {
struct CloudContext;
}

// The overlay server's services, one group per subsystem, each built from that subsystem
// over the shared state. Every closure keeps the state alive.
namespace vanto::wiring {

// The live session's slice of the shared state; it keeps the state alive.
std::shared_ptr<live_session::LiveSessionState const> live_session_state(std::shared_ptr<DesktopState> state);

// The local store's kv entries of the shared state.
overlay::KvStore desktop_kv_store(std::shared_ptr<DesktopState> const& state);

// The stored dashboard documents, the settings status and the preferences. The settings
// status needs the application (its identity lock and cloud address) and fails once the
// application is gone.
overlay::ShellServices shell_services(std::shared_ptr<DesktopState> const& state, std::weak_ptr<ShellApp> const& app);

// The song requests and the YouTube player; `overlay_port` is the port the cached audio and
// thumbnails are served on, `ytdlp_supervisor` the program file that supervises yt-dlp.
overlay::SongRequestServices song_request_services(std::shared_ptr<DesktopState> const& state,
    song_requests::SongRequestHandle const& handle, std::uint16_t overlay_port,
    std::optional<std::filesystem::path> const& ytdlp_supervisor);

// The overlay packages, the update check and the sound download. `served_port` answers the
// port the overlay server listens on.
overlay::CloudServices cloud_services(std::shared_ptr<DesktopState> const& state,
    std::shared_ptr<cloud::CloudContext const> const& context, std::function<std::uint16_t()> const& served_port);

// The application's embedded pages; nothing is found once the application is gone.
overlay::AssetServices asset_services(std::weak_ptr<ShellApp> const& app);
// The embedded file a page asset's request path resolves to, as every reply of it shares it:
// the content decompressed once, and the stored Brotli stream when that is the content.
std::optional<overlay::EmbeddedAsset> embedded_asset(EmbeddedAssets const& assets, std::string const& path);

// Log lines of the overlay server to overlay-server.log in the data folder.
std::function<void(std::string const&)> overlay_log_line(std::shared_ptr<DesktopState> const& state);

// The members of the shared state that the overlay server's own records live in.
overlay::OverlayStateRefs overlay_state_refs(DesktopState& state);

// The members of `services` that are empty, named as in the code ("songs.add_youtube_track"),
// in declaration order.
std::vector<std::string> unwired_overlay_services(overlay::OverlayServices const& services);

// Fails naming every empty member: a route whose operation was never wired must stop the
// program at start-up, not answer.
Result<void> require_overlay_services_wired(overlay::OverlayServices const& services);

}
