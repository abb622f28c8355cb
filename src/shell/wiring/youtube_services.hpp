#pragma once

#include "overlay_server/services.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace vanto {
struct DesktopState;
}

namespace vanto::wiring {

// The YouTube members of the song-request services over the shared state: resolution runs
// before the YouTube state lock is taken, and every change and its answer happen under it.
// `overlay_port` is the port the cached audio and thumbnails are served on; yt-dlp runs
// under `ytdlp_supervisor` when one is given.
void wire_youtube_services(overlay::SongRequestServices& songs, std::shared_ptr<DesktopState> state,
    std::uint16_t overlay_port, std::optional<std::filesystem::path> ytdlp_supervisor);

}
