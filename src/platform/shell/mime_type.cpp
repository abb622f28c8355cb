#include "platform/shell/shell.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vanto {

std::string mime_type_for_path(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> TYPES = { {
        { "css", "text/css" },
        { "gif", "image/gif" },
        { "htm", "text/html" },
        { "html", "text/html" },
        { "ico", "image/x-icon" },
        { "jpeg", "image/jpeg" },
        { "jpg", "image/jpeg" },
        { "js", "text/javascript" },
        { "json", "application/json" },
        { "mjs", "text/javascript" },
        { "mp3", "audio/mpeg" },
        { "png", "image/png" },
        { "svg", "image/svg+xml" },
        { "ttf", "font/ttf" },
        { "txt", "text/plain" },
        { "wasm", "application/wasm" },
        { "wav", "audio/wav" },
        { "webp", "image/webp" },
        { "woff", "font/woff" },
        { "woff2", "font/woff2" },
    } };
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto extension = to_ascii_lowercase(name.substr(dot + 1));
    auto found
        = std::ranges::find(TYPES, std::string_view(extension), &std::pair<std::string_view, std::string_view>::first);
    return found == TYPES.end() ? "application/octet-stream" : std::string(found->second);
}

}
