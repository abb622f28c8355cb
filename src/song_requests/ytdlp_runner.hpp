#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vanto::song_requests {

// One way of starting yt-dlp: a path or a program name looked up on PATH, and the arguments
// placed before the caller's.
struct YtdlpLauncher {
    std::string program;
    std::vector<std::string> launcher_arguments;
};

// A stalled network or a hung extractor must not hold a request thread for ever.
inline constexpr std::chrono::seconds YTDLP_METADATA_TIME_LIMIT { 120 };
inline constexpr std::chrono::seconds YTDLP_DOWNLOAD_TIME_LIMIT { 600 };

// The ways tried, in order: VANTO_YTDLP_PATH when set, "yt-dlp" on PATH, then
// "python3 -m yt_dlp". Read afresh on every run.
std::vector<YtdlpLauncher> ytdlp_launchers();

// The program, or the program and its launcher arguments joined with single spaces.
std::string ytdlp_launcher_label(YtdlpLauncher const& launcher);

// Runs yt-dlp with `arguments` (each one argument, never seen by a shell) through the first
// launcher that exits with status 0 and answers its standard output; otherwise fails with
// "yt-dlp gagal dijalankan: " and one entry per launcher joined with " | ". Each run is a
// child of `supervisor` (the program's own file) when one is given.
Result<std::string> run_ytdlp(std::vector<std::string> const& arguments, std::chrono::milliseconds time_limit,
    std::optional<std::filesystem::path> const& supervisor = std::nullopt);

// data_dir/cache/youtube, created with its parents on every call.
Result<std::filesystem::path> youtube_cache_dir(std::filesystem::path const& data_dir);

// The single JSON document yt-dlp prints for a video URL or a search expression.
Result<Json> fetch_youtube_metadata(std::filesystem::path const& data_dir, std::string const& target, bool no_playlist,
    std::optional<std::filesystem::path> const& supervisor = std::nullopt);

}
