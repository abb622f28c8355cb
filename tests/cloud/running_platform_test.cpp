/*
 * Checks how machine names map to the architecture names used for releases, and that the platform
 * name is linux.
 */
#include "cloud/running_platform.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

TEST(RunningPlatform, NamesMachinesAsTheReleaseCatalogueDoes)
{
    // Both aarch64 and arm64 give arm64. Matching respects case, and an unknown or empty name
    // gives an empty string, not an error.
    for (auto [machine, arch] :
        { std::pair { "x86_64", "x64" }, std::pair { "aarch64", "arm64" }, std::pair { "arm64", "arm64" },
            std::pair { "i686", "x86" }, std::pair { "armv7l", "arm" }, std::pair { "riscv64", "riscv64" },
            std::pair { "X86_64", "" }, std::pair { "ppc64le", "" }, std::pair { "", "" } })
        EXPECT_EQ(release_arch_of_machine(machine), arch) << machine;
    EXPECT_EQ(std::string(RUNNING_PLATFORM_NAME), "linux");
}

}
}
