#include "cloud/update_check.hpp"

#include "cloud/endpoints.hpp"
#include "common/text.hpp"
#include "store/kv_store.hpp"

#include <fmt/format.h>

namespace vanto::cloud {

namespace {

std::string text_or_default(std::optional<std::string> const& value, std::string_view fallback)
{
    if (value) {
        auto trimmed = trim_white_space(*value);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::string(fallback);
}

// application/x-www-form-urlencoded: unreserved bytes as they are, a blank as "+".
std::string form_encode(std::string_view text)
{
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
            || c == '*')
            encoded += static_cast<char>(c);
        else if (c == ' ')
            encoded += '+';
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

}

Result<Json> check_app_update_body(CloudContext const& context, std::optional<std::string> const& current_version,
    std::optional<std::string> const& platform, std::optional<std::string> const& arch)
{
    auto version = text_or_default(current_version, APP_VERSION);
    auto platform_name = text_or_default(platform, "windows");
    auto arch_name = text_or_default(arch, "x64");

    auto client = TRY(build_cloud_http_client());
    auto url = fmt::format("{}?currentVersion={}&platform={}&arch={}", cloud_url(context.settings, RELEASES_LATEST_PATH),
        form_encode(version), form_encode(platform_name), form_encode(arch_name));
    auto response = TRY(client.get(url));
    if (response.status < 200 || response.status > 299)
        return fail_message(status_failure("Update check gagal: ", response.status));

    auto info = TRY(parse_json(response.body));
    if (info.is_null())
        info = Json::object();
    // The program sets its own keys in the answer, which therefore has to be an object.
    if (!info.is_object())
        return fail_message("Update check gagal: the answer is not a JSON object.");
    info["checkedAt"] = std::max<std::int64_t>(context.store.clock.unix_ms(), 0);
    info["currentVersion"] = version;
    info["platform"] = platform_name;
    info["arch"] = arch_name;
    TRY(store::kv_put(context.store, APP_UPDATE_NAMESPACE, APP_UPDATE_KEY, info));
    return info;
}

}
