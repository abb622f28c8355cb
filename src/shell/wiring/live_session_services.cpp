/*
 * Adapts the live session's functions to the signatures the overlay server calls. Each closure
 * holds its own copy of the handle, so the session state lives as long as the services do. Query
 * records are translated field by field into the session's argument types, which keeps the two
 * sides' types apart.
 */
#include "shell/wiring/live_session_services.hpp"

#include "live_session/clear_highlight.hpp"
#include "live_session/connect.hpp"
#include "live_session/gift_catalog.hpp"
#include "live_session/queries.hpp"
#include "live_session/test_events.hpp"

namespace vanto::wiring {

using namespace live_session;

namespace {

// Shared by the messages route and the combined events route, so both read the same filter and
// paging fields; a field added to the query has to be carried over here to take effect.
MessagesQueryArgs messages_args(overlay::MessagesQuery const& query)
{
    return { .since = query.since,
        .events = query.events,
        .event_type = query.event_type,
        .limit = query.limit,
        .offset = query.offset };
}

}

overlay::LiveSessionServices live_session_services(LiveSessionHandle const& app)
{
    overlay::LiveSessionServices live;
    live.get_tiktok_status = [app] { return get_tiktok_status_body(*app); };
    live.get_tiktok_joins = [app](std::optional<std::int64_t> since) { return get_tiktok_joins_body(*app, since); };
    live.get_tiktok_events = [app](overlay::EventsQuery const& query) {
        return get_tiktok_events_body(*app,
            EventsQueryArgs { .joins = query.joins,
                .messages = query.messages,
                .join_since = query.join_since,
                .messages_args = messages_args(query.messages_query) });
    };
    live.get_tiktok_messages
        = [app](overlay::MessagesQuery const& query) { return get_tiktok_messages_text(*app, messages_args(query)); };
    live.push_tiktok_test_event = [app](std::string const& target, Json const& options) {
        return push_tiktok_test_event_body(*app, target, options);
    };
    live.clear_tiktok_messages = [app] { return clear_tiktok_messages_body(*app); };
    live.highlight_tiktok_message = [app](std::int64_t seq, std::optional<Json> const& message) {
        return highlight_tiktok_message_body(*app, seq, message);
    };
    // Connect only starts the session task, so it completes on the calling thread.
    live.connect_tiktok = [app](std::string const& username) { return connect_tiktok_body(app, username); };
    // Like connect, this passes the handle itself and not the state behind it, so the callee can
    // share ownership.
    live.disconnect_tiktok = [app] { return disconnect_tiktok_body(app); };
    // The catalog call receives only the session clock's current time, nothing else from the
    // session.
    live.gift_catalog_json = [app] { return gift_catalog_json(app->now_ms()); };
    live.poll_version = [app]() -> std::optional<overlay::PollVersion> {
        auto counts = poll_counts(*app);
        // Missing counts are passed on as no version, not as zeros, which would look like a real
        // and unchanging version.
        if (!counts)
            return std::nullopt;
        return overlay::PollVersion { .live_state = counts->live_state, .store = counts->store };
    };
    return live;
}

}
