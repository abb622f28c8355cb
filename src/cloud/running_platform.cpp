#include "cloud/running_platform.hpp"

#include <array>
#include <sys/utsname.h>
#include <utility>

namespace vanto::cloud {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> MACHINE_ARCHES { {
    { "x86_64", "x64" },
    { "amd64", "x64" },
    { "aarch64", "arm64" },
    { "arm64", "arm64" },
    { "aarch64_be", "arm64" },
    { "i386", "x86" },
    { "i486", "x86" },
    { "i586", "x86" },
    { "i686", "x86" },
    { "armv7l", "arm" },
    { "armv6l", "arm" },
    { "riscv64", "riscv64" },
} };

// What this binary was built for: a download for another architecture would not run in its
// place either.
constexpr std::string_view BUILD_ARCH =
#if defined(__x86_64__)
    "x64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "";
#endif

}

std::string_view release_arch_of_machine(std::string_view machine)
{
    for (auto const& [name, arch] : MACHINE_ARCHES) {
        if (name == machine)
            return arch;
    }
    return {};
}

std::string running_arch_name()
{
    struct utsname names { };
    std::string_view machine = ::uname(&names) == 0 ? names.machine : "";
    if (auto arch = release_arch_of_machine(machine); !arch.empty())
        return std::string(arch);
    if (!BUILD_ARCH.empty())
        return std::string(BUILD_ARCH);
    // A machine the catalogue has no name for: its own name at least asks for no build that
    // cannot run here.
    return std::string(machine);
}

}
