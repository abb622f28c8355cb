#include "overlay_server/detail/answering.hpp"

#include "common/app_error.hpp"
#include "common/http_contract.hpp"
#include "common/process_stop.hpp"
#include "overlay_server/content_coding.hpp"
#include "overlay_server/framing_policy.hpp"
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/runtime_clients.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vanto::overlay::detail {

namespace {

OverlayResponse asset_fallback(OverlayContext const& context, OverlayRequest const& request)
{
    auto not_found = [&] {
        return json_response(404, "Not Found",
            Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
    };
    if (!context.services.assets.resolve_asset)
        return not_found();
    // A "?" that arrived escaped still ends the page's path, as it always has.
    std::string_view path = request.path;
    auto asset = context.services.assets.resolve_asset(std::string(path.substr(0, path.find('?'))));
    if (!asset)
        return not_found();
    OverlayResponse response;
    response.extra_headers = frame_headers(*asset);
    // Whichever body goes, the reply names the header it was chosen by, so that no cache in
    // between hands a Brotli body to a client that did not ask for one.
    response.extra_headers.emplace_back("Vary", "Accept-Encoding");
    response.content_type = std::move(asset->content_type);
    if (asset->brotli && accepts_brotli(request.header("accept-encoding").value_or(""))) {
        response.extra_headers.emplace_back("Content-Encoding", "br");
        response.shared_body = std::move(asset->brotli);
    } else if (asset->file) {
        response.file_body = std::move(asset->file);
    } else if (asset->shared_bytes) {
        response.shared_body = std::move(asset->shared_bytes);
    } else {
        response.body = std::move(asset->bytes);
    }
    response.reason = "OK";
    response.status = 200;
    response.page_asset = true;
    return response;
}

OverlayResponse answer_request(
    OverlayContext const& context, OverlayRequest const& request, std::optional<StoredReadPermit> const& permit)
{
    auto outcome = overlay_router(context, request, permit);
    if (outcome.response)
        return std::move(*outcome.response);
    bool api_path = request.path.starts_with("/api/");
    // A failed operation under /api/ answers JSON, never the index page, so that pages
    // calling the API can tell a failure from data.
    if (outcome.failure && api_path)
        return error_reply(500, *outcome.failure);
    if ((request.method == "GET" || request.method == "HEAD") && request.path.starts_with("/overlay/package/")
        && context.services.cloud.serve_package_page) {
        if (auto page = context.services.cloud.serve_package_page(request))
            return std::move(*page);
    }
    if (api_path)
        return json_response(404, "Not Found",
            Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
    return asset_fallback(context, request);
}

// The "error" of the 500 reply to an operation that threw instead of answering an error.
constexpr char const* OPERATION_THREW = "internal-error";

}

WorkKind work_kind(OverlayRequest const& request)
{
    std::string_view path = request.path;
    if (path == "/api/notif-sound/proxy")
        return WorkKind::SoundProxy;
    if (path == "/api/releases/latest" || path == "/api/overlay-packages/sync"
        || path == "/api/overlay-packages/catalog" || path == "/api/overlay-packages/session"
        || path.starts_with("/overlay/package/"))
        return WorkKind::Cloud;
    if (path == "/api/tiktok/connect")
        return WorkKind::LiveConnection;
    if (path == "/api/tiktok/test")
        return WorkKind::TestEvent;
    return WorkKind::Local;
}

bool answered_quickly(OverlayRequest const& request)
{
    if (request.method == "OPTIONS")
        return true;
    if (request.method != "GET" && request.method != "HEAD")
        return false;
    std::string_view path = request.path;
    return !path.starts_with("/api/") && !path.starts_with("/overlay/package/");
}

std::optional<OverlayResponse> kept_overlay_reply(
    OverlayContext const& context, ReplyCache& replies, PeerAddresses const& addresses, OverlayRequest const& request)
{
    auto kept = replies.kept(context.services, request);
    if (kept)
        record_runtime_client(context, request, addresses.remote_ip, addresses.remote_addr, addresses.local_addr);
    return kept;
}

OverlayResponse shared_overlay_reply(
    OverlayContext const& context, ReplyCache& replies, BodyBudget& budget, OverlayRequest const& request)
{
    // A foreign page may read what is kept, but could fill the cache with its own queries.
    auto new_entry
        = asked_by_another_site(request, context.port) ? ReplyCache::NewEntry::Refused : ReplyCache::NewEntry::Allowed;
    // Held until the reply is built and charged as the shared reply it becomes.
    BodyBudget::Lease build_lease;
    auto answered = replies.answer(context.services, request, new_entry, [&]() -> std::optional<OverlayResponse> {
        auto charged = StoredReads::charge(context, budget, request);
        if (!charged)
            return std::move(charged.error());
        build_lease = std::move(charged->lease);
        return answer_request(context, request, charged->permit);
    });
    return std::move(*answered);
}

OverlayResponse build_overlay_reply(OverlayContext const& context, ReplyCache& replies, BodyBudget& budget,
    PeerAddresses const& addresses, OverlayRequest const& request)
{
    record_runtime_client(context, request, addresses.remote_ip, addresses.remote_addr, addresses.local_addr);
    try {
        return shared_overlay_reply(context, replies, budget, request);
    } catch (std::bad_alloc const&) {
        // Not a failed operation: the request is answered busy, as anywhere it runs out.
        throw;
    } catch (...) {
        // An operation that threw is a failed operation like any other. What the exception
        // says stays out of the reply and the log: it may quote the input it choked on.
        context.log(fmt::format(
            "{} {} failed: {} thrown", request.method, request.path, thrown_type_name(std::current_exception())));
        return request.path.starts_with("/api/") ? error_reply(500, OPERATION_THREW) : asset_fallback(context, request);
    }
}

std::expected<StoredReads::Charged, OverlayResponse> StoredReads::charge(
    OverlayContext const& context, BodyBudget& budget, OverlayRequest const& request)
{
    auto const read = stored_document_read(request);
    if (read == StoredDocumentRead::None)
        return Charged {};
    if (auto refusal = gate_refusal(request, context.port))
        return std::unexpected(error_reply(refusal->status, refusal->code));
    Charged charged;
    auto const stored = stored_document_size(context, request);
    if (stored.bytes > 0) {
        charged.lease
            = budget.take_read(stored.parsed ? stored_read_cost(stored.bytes) : stored_text_cost(stored.bytes));
        if (!charged.lease)
            return std::unexpected(overlay_busy_reply());
    }
    charged.permit = StoredReadPermit(read);
    return charged;
}

OverlayResponse overlay_busy_reply()
{
    return json_response(503, "Service Unavailable", Json { { "error", std::string(OVERLAY_SERVER_BUSY) } });
}

OverlayResponse ending_reply() { return error_reply(503, APPLICATION_ENDING_TEXT); }

}
