#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "common/overlay_port.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::song_requests {

inline constexpr char const* DEFAULT_YOUTUBE_ORIGIN = "https://www.youtube.com";
inline constexpr char const* DEFAULT_YOUTUBE_IMAGE_ORIGIN = "https://i.ytimg.com";

// What a resolution needs: where the caches live, the store for the track cache, the port the
// overlay server serves the cached files on, and the origins of watch pages and still images
// (both replaced by VANTO_YOUTUBE_ORIGIN so that the whole program can run against a
// loopback stand-in).
struct YoutubeResolver {
    std::filesystem::path data_dir;
    store::StoreRef store;
    std::uint16_t overlay_port = DEFAULT_OVERLAY_PORT;
    std::string web_origin = DEFAULT_YOUTUBE_ORIGIN;
    std::string image_origin = DEFAULT_YOUTUBE_IMAGE_ORIGIN;
    // The program file that supervises each yt-dlp run; none runs yt-dlp as a direct child.
    std::optional<std::filesystem::path> ytdlp_supervisor = std::nullopt;
};

// VANTO_YOUTUBE_ORIGIN when set, else the default origin given.
std::string youtube_origin_from_environment(std::string_view fallback);

Result<std::filesystem::path> youtube_audio_cache_dir(std::filesystem::path const& data_dir);
Result<std::filesystem::path> youtube_thumb_cache_dir(std::filesystem::path const& data_dir);

// The id a YouTube address carries (after the short-link domain, else after "v="), or empty.
std::string youtube_video_id_from_url(std::string_view url);

// The search result with the most views (later wins a tie) among entries with a text "id";
// the document itself when none has one.
Json pick_most_viewed_entry(Json const& document);

// Whole seconds, at least 15; 180 when the metadata gives no finite number.
std::int64_t youtube_duration_seconds(Json const& metadata);

// "png", "webp", "gif" or "jpg", from the content type, else from the address.
std::string thumbnail_extension(std::string_view content_type, std::string_view url);

// The text that names what a request resolves to ("url:" and the link, or "query:" and the
// search text, lower-cased): two requests with the same text get the same track. Fails as
// resolution would on a request with neither, or with a link yt-dlp would take for an option.
Result<std::string> youtube_request_key(Json const& request);

// The cached track of a request when its entry and files are in place; never starts yt-dlp.
std::optional<Json> cached_youtube_track(YoutubeResolver const& resolver, Json const& request);

// A link or search text ("url" or "query" of the request) made into a cached, playable track.
// Blocks while yt-dlp and the thumbnail download run; takes no lock but the store's.
Result<Json> resolve_youtube_audio(YoutubeResolver const& resolver, Json const& request);

}
