#pragma once

#include "overlay_server/context.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::overlay {

// What the route table made of a request: a reply, nothing (the connection handling's
// fallbacks answer), or the failure of the operation a route called.
struct RouteOutcome {
    std::optional<OverlayResponse> response;
    std::optional<std::string> failure;

    static RouteOutcome reply(OverlayResponse response) { return { std::move(response), std::nullopt }; }
    static RouteOutcome not_handled() { return {}; }
    static RouteOutcome failed(std::string text) { return { std::nullopt, std::move(text) }; }
    bool handled() const { return response.has_value(); }
};

// The route's answer. A route that reads a stored document is answered only with the permit
// of that read (detail::StoredReads hands it out); without one it fails.
RouteOutcome overlay_router(OverlayContext const& context, OverlayRequest const& request,
    std::optional<StoredReadPermit> const& permit = std::nullopt);

// What the route `request` takes reads of the stored documents, as the route table says
// (StoredDocumentRead::None for a request no route takes): what reads one is refused to another
// site's page (origin_gate.hpp) and charged to the readers' share of the body budget while its
// reply is built (answering.hpp).
StoredDocumentRead stored_document_read(OverlayRequest const& request);
bool reads_stored_document(OverlayRequest const& request);

// What the stored document a read of it answers with holds, told without reading it, by what the
// request's route reads; 0 bytes for a route that reads none, or when the size cannot be told.
StoredDocumentSize stored_document_size(OverlayContext const& context, OverlayRequest const& request);

// Each route of the table, as its method and path (a path ending in '/' takes every path below
// it), with what it reads of the stored documents: for the tests that walk every route.
struct RouteEntry {
    std::string_view method;
    std::string_view path;
    StoredDocumentRead read;
};
std::vector<RouteEntry> overlay_routes();

// What the route of a polling or document read (the routes whose replies the reply cache
// shares) reads of the request, written as one key: two requests with the same key get the same
// reply while what the route shows has not changed, whatever else their queries say. Nothing for
// any other route.
std::optional<std::string> shared_reply_key(OverlayRequest const& request);

// The typed queries of GET /api/tiktok/messages and GET /api/tiktok/events.
MessagesQuery parse_messages_query(std::string_view raw_query);
EventsQuery parse_events_query(std::string_view raw_query);

// Router-owned operations, exposed for tests.
RouteOutcome serve_youtube_audio(OverlayContext const& context, OverlayRequest const& request, std::string const& name);
RouteOutcome serve_youtube_thumbnail(OverlayContext const& context, std::string const& name);
RouteOutcome proxy_notif_sound(OverlayContext const& context, OverlayRequest const& request);
RouteOutcome serve_uploaded_asset(OverlayContext const& context, OverlayRequest const& request, std::string_view rest);
std::string youtube_audio_content_type(std::string_view name);
std::string youtube_thumbnail_content_type(std::string_view name);

}
