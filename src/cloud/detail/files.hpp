#pragma once

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vanto::cloud::detail {

// The rest of an opened file, from where its reading stands.
Result<std::string> read_opened_file(OpenedFile const& opened);

// The whole of a regular file, read without following a link at its last component; a
// folder, a link or anything else fails with the system's error text.
Result<std::string> read_regular_file(std::filesystem::path const& path);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// `count` random bytes from the operating system as lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t count);

}
