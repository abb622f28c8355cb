#pragma once

#include "cloud/cloud_context.hpp"
#include "cloud/cloud_response.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/services.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vanto {
struct DesktopState;
}

namespace vanto::wiring {

// The cloud services' slice of the shared state: the store, the data folder, the settings
// and the hooks into the dashboard documents, overlay configurations and live joins.
std::shared_ptr<cloud::CloudContext> make_cloud_context(std::shared_ptr<DesktopState> const& state,
    std::string const& cloud_base_url, std::string const& package_public_key);

overlay::OverlayResponse to_overlay_response(cloud::CloudResponse response);
cloud::CloudRequest to_cloud_request(overlay::OverlayRequest const& request);

// Puts the package routes' bodies into the overlay server's cloud services. `served_port`
// answers the port the overlay server listens on, which the package pages' policies name.
// The context is kept alive by the closures (its store slice refers into `state`).
void wire_package_services(overlay::CloudServices& services, std::shared_ptr<DesktopState> const& state,
    std::shared_ptr<cloud::CloudContext const> const& context, std::function<std::uint16_t()> const& served_port);

}
