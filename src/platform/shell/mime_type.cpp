/*
 * Picks a MIME type from the extension of a path's last segment, with a generic binary type when
 * none fits.
 */
#include "common/mime_type.hpp"

#include "common/text.hpp"
#include "platform/shell/shell.hpp"

namespace vanto {

std::string mime_type_for_path(std::string_view path)
{
    auto slash = path.find_last_of('/');
    // Without this cut, the dot in "a.b/readme" would pass for an extension.
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto extension = to_ascii_lowercase(name.substr(dot + 1));
    return std::string(
        media_type_for_extension(extension, MediaTypeUse::ShellScheme).value_or("application/octet-stream"));
}

}
