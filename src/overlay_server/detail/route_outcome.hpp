#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "overlay_server/router.hpp"

#include <cstdint>
#include <new>
#include <string>
#include <utility>

// How the routes turn what an operation answered into their outcome: shared by the route table
// and the routes of the stored documents.
namespace vanto::overlay::detail {

// The one place a route's outcome is built from what an operation answered: its value through
// `success`, its failure through `failure`. A failure because memory ran out is not the route's
// to answer: it is answered as any allocation that fails, busy, by the connection's one answer to
// it, never with the failure's text.
template<class Value, class Success, class Failure>
RouteOutcome outcome_of(Result<Value> result, Success&& success, Failure&& failure)
{
    if (result)
        return std::forward<Success>(success)(std::move(*result));
    if (result.error().is(AppError::Reason::OutOfMemory))
        throw std::bad_alloc();
    return std::forward<Failure>(failure)(result.error());
}

inline RouteOutcome ok_json(Json const& value) { return RouteOutcome::reply(ok_reply(value)); }

// The failure the connection handling turns into its answer.
inline RouteOutcome failed_operation(AppError const& error) { return RouteOutcome::failed(error.text()); }

inline auto answered_with(std::uint16_t status)
{
    return [status](AppError const& error) { return RouteOutcome::reply(error_reply(status, error.text())); };
}

inline auto wrapped_under(char const* key)
{
    return [key](Json value) { return ok_json(Json { { "ok", true }, { key, std::move(value) } }); };
}

inline RouteOutcome from_result(JsonResult result) { return outcome_of(std::move(result), ok_json, failed_operation); }

inline RouteOutcome from_json_text(Result<std::string> result)
{
    return outcome_of(
        std::move(result),
        [](std::string text) { return RouteOutcome::reply(json_text_response(200, "OK", std::move(text))); },
        failed_operation);
}

inline RouteOutcome wrapped(JsonResult result, char const* key)
{
    return outcome_of(std::move(result), wrapped_under(key), failed_operation);
}

inline RouteOutcome or_error(JsonResult result, std::uint16_t status)
{
    return outcome_of(std::move(result), ok_json, answered_with(status));
}

inline RouteOutcome wrapped_or_error(JsonResult result, char const* key, std::uint16_t status)
{
    return outcome_of(std::move(result), wrapped_under(key), answered_with(status));
}

inline OptionalText query(OverlayRequest const& request, char const* name)
{
    return query_text_parameter(request.query, name);
}

inline Json body_of(OverlayRequest const& request) { return parse_json_body(request.body); }

// A route whose body replaces stored data: a body that is not a whole JSON document is
// answered 400 and reaches no operation, so that the stored document stays as it was.
template<class Operation> RouteOutcome with_document(OverlayRequest const& request, Operation&& operation)
{
    return outcome_of(
        parse_document_body(request.body), [&](Json const& document) { return operation(document); },
        answered_with(400));
}

}
