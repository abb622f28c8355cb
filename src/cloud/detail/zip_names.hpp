#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::cloud::detail {

// The entry names of a zip archive's central directory exactly as stored (a NUL included),
// in index order; nothing when the directory cannot be walked. The zip reader's own view
// of a name may differ (it shows a NUL as a space), so names are judged on these bytes.
std::optional<std::vector<std::string>> raw_central_names(std::string_view zip);

}
