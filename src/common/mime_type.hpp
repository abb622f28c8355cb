#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// Who asks for a media type. Each use serves its own set of extensions from the one table in
// mime_type.cpp, and a few uses answer differently for an extension; those differences are
// listed beside the table.
enum class MediaTypeUse {
    // The local HTTP server's uploads, caches and installed overlay packages.
    LocalServer,
    // The shell's vanto:// scheme.
    ShellScheme,
    // The embedded asset table.
    EmbeddedAsset,
    // The YouTube audio cache.
    YoutubeAudio,
    // The YouTube thumbnail cache.
    YoutubeThumbnail,
};

// The media type of an extension (without its dot, compared exactly: callers that ignore
// letter case lower it first) for one use, or none when the use does not serve it.
std::optional<std::string_view> media_type_for_extension(std::string_view extension, MediaTypeUse use);

// The Content-Type the local server sends for a file, by its extension (letter case
// ignored); "application/octet-stream" when the extension is not one of ours. The overlay
// server's uploads and caches and the installed overlay packages share this one table.
std::string content_type_for_file_name(std::string_view file_name);

}
