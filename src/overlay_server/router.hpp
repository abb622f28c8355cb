#pragma once

#include "overlay_server/context.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"

#include <cstdint>
#include <optional>
#include <string>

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

RouteOutcome overlay_router(OverlayContext const& context, OverlayRequest const& request);

// What the stored document a read of it answers with holds, told without reading it; 0 bytes for
// any other request, or when the size cannot be told.
StoredDocumentSize stored_document_size(OverlayContext const& context, OverlayRequest const& request);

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
