#pragma once

#include "common/app_error.hpp"
#include "common/http_contract.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vanto::cloud {

inline constexpr std::size_t MAX_SOUND_BYTES = 5'242'880;
inline constexpr std::chrono::milliseconds SOUND_TIMEOUT { 12'000 };
inline constexpr char const* SOUND_USER_AGENT = "VantoDesktop/0.1";
inline constexpr char const* SOUND_URL_INVALID = "URL sound tidak valid.";
inline constexpr char const* NATIVE_SOUND_UNAVAILABLE = "Native sound fallback belum tersedia untuk platform ini.";

struct SoundDownload {
    std::string content_type;
    std::string bytes;
};

// The sound at a URL the caller has checked, in memory: the content type (or "audio/mpeg")
// and the bytes; failures are "sound-http-<status>", "sound-not-audio", "sound-too-large" or
// the HTTP client's text.
Result<SoundDownload> download_notif_sound(std::string const& url);

// Downloads the sound into cache/notif-sounds of the data folder for native playback, which
// this system does not have: the file is removed again and the answer is always a failure text.
std::string play_notif_sound_body(std::filesystem::path const& data_dir, std::string_view source);

std::string bytes_to_hex(std::string_view bytes);

// The cache file's extension: "wav", "ogg" (for ogg or opus) or "mp3", by substring.
char const* sound_file_extension(std::string_view content_type);

}
