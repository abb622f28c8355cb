#pragma once

#include <string>
#include <string_view>

namespace vanto::cloud {

// The operating system this build runs on, as the release catalogue names it.
inline constexpr char const* RUNNING_PLATFORM_NAME = "linux";

// The release catalogue's name for a machine name as uname reports it ("x86_64" is "x64",
// "aarch64" is "arm64", ...); nothing for a machine it has no name for.
std::string_view release_arch_of_machine(std::string_view machine);

// The architecture of the machine this program runs on, in the catalogue's names: from uname,
// else the architecture this program was built for, else uname's own name for it.
std::string running_arch_name();

}
