#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"
#include "overlay_server/request.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vanto::overlay {

// The registry forgets the least recently seen caller beyond this many, so that a flood of
// distinct user agents or paths cannot grow it without bound.
inline constexpr std::size_t MAX_RUNTIME_CLIENTS = 1000;

void record_runtime_client(OverlayContext const& context, OverlayRequest const& request, std::string const& remote_ip,
    std::string const& remote_addr, std::string const& local_addr);
Result<Json> runtime_clients_status(OverlayContext const& context);
Json overlay_clients_snapshot(std::vector<RuntimeClientRecord> const& records, std::int64_t now);
std::string redact_query(std::string_view raw_query);
std::string redact_query_pair(std::string_view piece);

}
