#pragma once

#include "common/clock.hpp"
#include "common/http_contract.hpp"
#include "common/overlay_port.hpp"
#include "overlay_server/overlay_state.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/services.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace vanto::overlay {

// What every route handler and the connection handling reach: the data directory, the
// clock, the shared-state members and the other subsystems' operations.
struct OverlayContext {
    std::filesystem::path data_dir;
    std::shared_ptr<Clock const> clock = system_clock();
    OverlayServices services;
    OverlayStateRefs state;
    // The port the server answers under; the Host and Origin checks and the local-domain
    // status use it.
    std::uint16_t port = DEFAULT_OVERLAY_PORT;
    // The server's reply to a read of a stored document (a GET of its route), for a route that
    // finds what it serves in one: shared with every request that reads the same and charged to
    // the body budget as a read of the document is (detail::build_overlay_reply). Set by the
    // server.
    std::function<OverlayResponse(OverlayRequest const&)> stored_document_reply;

    std::int64_t now_ms() const { return clock->unix_ms(); }
    void log(std::string const& message) const
    {
        if (services.append_log_line)
            services.append_log_line(message);
    }
    // The same where a failure must go no further, as while memory has run out: a line that
    // cannot be written is lost.
    void try_log(char const* message) const noexcept
    {
        try {
            log(message);
        } catch (...) {
        }
    }
};

}
