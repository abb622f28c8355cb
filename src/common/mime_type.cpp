#include "common/mime_type.hpp"

#include "common/text.hpp"

namespace vanto {

namespace {

struct MimeType {
    std::string_view suffix;
    std::string_view type;
};

constexpr MimeType MIME_TYPES[] = {
    { ".html", "text/html; charset=utf-8" },
    { ".js", "application/javascript; charset=utf-8" },
    { ".css", "text/css; charset=utf-8" },
    { ".json", "application/json" },
    { ".lottie", "application/json" },
    { ".png", "image/png" },
    { ".jpg", "image/jpeg" },
    { ".jpeg", "image/jpeg" },
    { ".gif", "image/gif" },
    { ".svg", "image/svg+xml" },
    { ".webp", "image/webp" },
    { ".woff2", "font/woff2" },
    { ".mp3", "audio/mpeg" },
    { ".wav", "audio/wav" },
};

}

std::string content_type_for_file_name(std::string_view file_name)
{
    auto lowered = to_ascii_lowercase(file_name);
    for (auto const& mime : MIME_TYPES) {
        if (std::string_view(lowered).ends_with(mime.suffix))
            return std::string(mime.type);
    }
    return "application/octet-stream";
}

}
