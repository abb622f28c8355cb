#include "overlay_server/detail/document_routes.hpp"

#include "common/text.hpp"
#include "overlay_server/detail/route_outcome.hpp"
#include "overlay_server/overlay_config.hpp"

#include <utility>

namespace vanto::overlay {

namespace detail {

namespace {

// The status of a change of the dashboard document that was not taken, by why. A change older
// than one its page sent is a refusal the page expects (409), not a failure, and so is one for a
// document that does not read (409, with its own error); one that would make the document larger
// than a read opens is refused for good (413); any failure this table does
// not name means the change was not taken (503), so that the page sends it again.
std::uint16_t refused_patch_status(AppError const& error)
{
    constexpr std::pair<AppError::Reason, std::uint16_t> STATUSES[] = {
        { AppError::Reason::Malformed, 400 },
        { AppError::Reason::Superseded, 409 },
        { AppError::Reason::Unstorable, 409 },
        { AppError::Reason::TooLarge, 413 },
    };
    for (auto const& [reason, status] : STATUSES) {
        if (error.is(reason))
            return status;
    }
    return 503;
}

// A read of a document that does not read is answered as a change of it is (409, with its own
// error), so that the page shows the same reason for both; one that met stores of its document
// again and again is busy (503), and the page reads again.
RouteOutcome refused_read(AppError const& error)
{
    if (error.is(AppError::Reason::Unstorable))
        return RouteOutcome::reply(error_reply(409, error.text()));
    if (error.is(AppError::Reason::Busy))
        return RouteOutcome::reply(error_reply(503, error.text()));
    return failed_operation(error);
}

}

// The stored text as it is when nothing is applied to it: no parse and print of a large document.
RouteOutcome read_app_state(OverlayContext const& c, OverlayRequest const& r, StoredReadPermit const& permit)
{
    if (c.services.shell.load_app_state_text) {
        return outcome_of(
            c.services.shell.load_app_state_text(permit, query(r, "sid")),
            [](std::string text) { return RouteOutcome::reply(json_text_response(200, "OK", std::move(text))); },
            refused_read);
    }
    return outcome_of(c.services.shell.load_app_state(permit, query(r, "sid")), ok_json, refused_read);
}

RouteOutcome store_app_state(OverlayContext const& c, OverlayRequest const& r)
{
    return with_document(
        r, [&](Json const& body) { return from_result(c.services.shell.store_app_state(query(r, "sid"), body)); });
}

// The parsed change goes to the keeper, which lets go of it once it is taken: the body's share of
// the budget goes back then, not after the wait for its store, so that reads are not held back
// by a page that saves again and again.
RouteOutcome patch_app_state(OverlayContext const& c, OverlayRequest const& r)
{
    auto change = parse_document_body(r.body);
    if (!change)
        return outcome_of(std::move(change), ok_json, answered_with(400));
    return outcome_of(
        c.services.shell.patch_app_state(query(r, "sid"), std::move(*change), r.body_handled),
        [](Json const& taken) {
            if (taken.value("stored", false))
                return ok_json(taken);
            return RouteOutcome::reply(json_response(202, "Accepted", taken));
        },
        [](AppError const& error) {
            return RouteOutcome::reply(error_reply(refused_patch_status(error), error.text()));
        });
}

RouteOutcome put_overlay_config(OverlayContext const& c, OverlayRequest const& r)
{
    return with_document(r, [&](Json const& body) { return from_result(save_overlay_config(c, body)); });
}

RouteOutcome kept_app_state_changes(OverlayContext const& c, OverlayRequest const& r)
{
    return from_result(c.services.shell.kept_app_state_changes(query(r, "sid"), query(r, "page")));
}

RouteOutcome read_overlay_config(OverlayContext const& c, OverlayRequest const& r, StoredReadPermit const& permit)
{
    return from_result(get_overlay_config(c, permit, query(r, "sid"), query(r, "overlayId"), query(r, "cfg")));
}

}

namespace {

Result<StoredDocumentSize> parsed_of(Result<std::uint64_t> bytes)
{
    if (!bytes)
        return fail(std::move(bytes).error());
    return StoredDocumentSize { *bytes, true };
}

// What a read of `read` holds; unset sizes are not charged.
Result<StoredDocumentSize> size_of(
    OverlayContext const& context, OverlayRequest const& request, StoredDocumentRead read)
{
    auto const& services = context.services;
    switch (read) {
    case StoredDocumentRead::None:
        return StoredDocumentSize {};
    case StoredDocumentRead::Dashboard:
        if (!services.shell.stored_app_state_size)
            return StoredDocumentSize {};
        return services.shell.stored_app_state_size(detail::query(request, "sid"));
    case StoredDocumentRead::OverlayConfig: {
        auto cfg = detail::query(request, "cfg").value_or("");
        if (!services.kv.stored_size || trim_white_space(cfg).empty())
            return StoredDocumentSize {};
        return parsed_of(services.kv.stored_size(OVERLAY_CONFIG_NAMESPACE,
            overlay_config_key(detail::query(request, "sid").value_or("default"),
                detail::query(request, "overlayId").value_or("overlay"), cfg)));
    }
    case StoredDocumentRead::SongRequests:
        if (!services.songs.stored_song_requests_size)
            return StoredDocumentSize {};
        return parsed_of(services.songs.stored_song_requests_size());
    case StoredDocumentRead::Preference:
        if (!services.shell.stored_preference_size)
            return StoredDocumentSize {};
        return parsed_of(services.shell.stored_preference_size(
            detail::query(request, "namespace").value_or(DEFAULT_PREFERENCE_NAMESPACE),
            detail::query(request, "key").value_or(DEFAULT_PREFERENCE_KEY)));
    case StoredDocumentRead::DashboardItem:
        // Charged as the read of the document it is found in, which its route makes as a read of
        // that document (OverlayContext::stored_document_reply).
        return StoredDocumentSize {};
    }
    return StoredDocumentSize {};
}

}

StoredDocumentSize stored_document_size(OverlayContext const& context, OverlayRequest const& request)
{
    auto size = size_of(context, request, stored_document_read(request));
    // A size that cannot be told leaves the read to answer the failure as it would.
    return size ? *size : StoredDocumentSize {};
}

}
