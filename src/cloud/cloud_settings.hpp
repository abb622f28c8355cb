#pragma once

#include "common/overlay_port.hpp"

#include <cstdint>
#include <string>

namespace vanto::cloud {

// The product cloud's address as compiled in. It names a host under .invalid on purpose:
// until the product has its cloud, nothing the program sends can reach a stranger's server.
inline constexpr char const* DEFAULT_CLOUD_BASE_URL = "https://cloud.vanto.invalid";

inline constexpr char const* RUNTIME_API_VERSION = "overlay-runtime-v1";

// What the cloud services are told at start-up (environment) or by tests (in code); no
// route, command or stored preference changes them.
struct CloudSettings {
    std::string base_url = DEFAULT_CLOUD_BASE_URL;
    // The catalogue publisher's Ed25519 public key as 64 hexadecimal digits; blank means no
    // key, which keeps the package sync off the network and refuses every package.
    std::string package_public_key;
    // The overlay server's address as broadcasting software may name it: the content
    // policies of the package pages allow connections to exactly these.
    std::string overlay_host_name = "vanto.localhost";
    std::uint16_t overlay_port = DEFAULT_OVERLAY_PORT;
};

}
