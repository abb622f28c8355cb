#pragma once

#include <string>
#include <string_view>

namespace vanto {

// The Content-Type the local server sends for a file, by its extension (letter case
// ignored); "application/octet-stream" when the extension is not one of ours. The overlay
// server's uploads and caches and the installed overlay packages share this one table.
std::string content_type_for_file_name(std::string_view file_name);

}
