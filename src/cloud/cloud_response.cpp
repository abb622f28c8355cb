/*
 * Builds a reply whose body is the serialised value; file_body stays null, as it would replace
 * that text.
 */
#include "cloud/cloud_response.hpp"

namespace vanto::cloud {

CloudResponse json_reply(std::uint16_t status, std::string reason, Json const& value)
{
    return CloudResponse {
        .status = status,
        .reason = std::move(reason),
        .content_type = std::string(JSON_CONTENT_TYPE),
        .headers = {},
        .body = to_compact_json(value),
        .file_body = nullptr,
    };
}

}
