#include "common/mime_type.hpp"

#include "common/text.hpp"

namespace vanto {

namespace {

enum UseBit : unsigned {
    LOCAL = 1u << 0,
    SHELL = 1u << 1,
    EMBEDDED = 1u << 2,
    AUDIO = 1u << 3,
    THUMBNAIL = 1u << 4,
};

unsigned bit_of(MediaTypeUse use)
{
    switch (use) {
    case MediaTypeUse::LocalServer:
        return LOCAL;
    case MediaTypeUse::ShellScheme:
        return SHELL;
    case MediaTypeUse::EmbeddedAsset:
        return EMBEDDED;
    case MediaTypeUse::YoutubeAudio:
        return AUDIO;
    case MediaTypeUse::YoutubeThumbnail:
        return THUMBNAIL;
    }
    return 0;
}

struct MediaType {
    std::string_view extension;
    std::string_view type;
    unsigned uses;
};

// Every extension any part of the program serves, with its registered type and the uses that
// serve it.
constexpr MediaType MEDIA_TYPES[] = {
    { "bin", "application/octet-stream", EMBEDDED },
    { "css", "text/css", LOCAL | SHELL | EMBEDDED },
    { "csv", "text/csv", EMBEDDED },
    { "gif", "image/gif", LOCAL | SHELL | THUMBNAIL },
    { "htm", "text/html", SHELL },
    { "html", "text/html", LOCAL | SHELL | EMBEDDED },
    { "ico", "image/vnd.microsoft.icon", SHELL | EMBEDDED },
    { "jpeg", "image/jpeg", LOCAL | SHELL | THUMBNAIL },
    { "jpg", "image/jpeg", LOCAL | SHELL | THUMBNAIL },
    { "js", "text/javascript", LOCAL | SHELL | EMBEDDED },
    { "json", "application/json", LOCAL | SHELL | EMBEDDED },
    { "jsonld", "application/ld+json", EMBEDDED },
    { "less", "text/css", EMBEDDED },
    { "lottie", "application/json", LOCAL },
    { "m4a", "audio/mp4", AUDIO },
    { "mjs", "text/javascript", SHELL | EMBEDDED },
    { "mp3", "audio/mpeg", LOCAL | SHELL | AUDIO },
    { "mp4", "video/mp4", EMBEDDED | AUDIO },
    { "ogg", "audio/ogg", AUDIO },
    { "opus", "audio/ogg", AUDIO },
    { "png", "image/png", LOCAL | SHELL | THUMBNAIL },
    { "rtf", "application/rtf", EMBEDDED },
    { "sass", "text/css", EMBEDDED },
    { "styl", "text/css", EMBEDDED },
    { "svg", "image/svg+xml", LOCAL | SHELL | EMBEDDED },
    { "ttf", "font/ttf", SHELL },
    { "txt", "text/plain", SHELL | EMBEDDED },
    { "wasm", "application/wasm", SHELL },
    { "wav", "audio/wav", LOCAL | SHELL },
    { "webm", "video/webm", AUDIO },
    { "webp", "image/webp", LOCAL | SHELL | THUMBNAIL },
    { "woff", "font/woff", SHELL },
    { "woff2", "font/woff2", LOCAL | SHELL },
};

struct Override {
    unsigned use;
    std::string_view extension;
    std::string_view type;
};

// Where a use answers otherwise than the table:
// - the local server names the charset of its texts and keeps the script type its replies
//   have always carried;
// - the shell scheme keeps the icon type its replies have always carried;
// - the YouTube cache holds audio only, so its MP4 and WebM files are audio.
constexpr Override OVERRIDES[] = {
    { LOCAL, "html", "text/html; charset=utf-8" },
    { LOCAL, "js", "application/javascript; charset=utf-8" },
    { LOCAL, "css", "text/css; charset=utf-8" },
    { SHELL, "ico", "image/x-icon" },
    { AUDIO, "mp4", "audio/mp4" },
    { AUDIO, "webm", "audio/webm" },
};

}

std::optional<std::string_view> media_type_for_extension(std::string_view extension, MediaTypeUse use)
{
    auto const bit = bit_of(use);
    for (auto const& entry : OVERRIDES) {
        if (entry.use == bit && entry.extension == extension)
            return entry.type;
    }
    for (auto const& entry : MEDIA_TYPES) {
        if ((entry.uses & bit) != 0 && entry.extension == extension)
            return entry.type;
    }
    return std::nullopt;
}

std::string content_type_for_file_name(std::string_view file_name)
{
    auto const dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto const extension = to_ascii_lowercase(file_name.substr(dot + 1));
    return std::string(
        media_type_for_extension(extension, MediaTypeUse::LocalServer).value_or("application/octet-stream"));
}

}
