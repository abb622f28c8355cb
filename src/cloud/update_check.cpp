#include "cloud/update_check.hpp"

#include "app_context/config.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/running_platform.hpp"
#include "common/text.hpp"
#include "store/kv_store.hpp"

#include <fmt/format.h>

namespace vanto::cloud {

namespace {

// application/x-www-form-urlencoded: unreserved bytes as they are, a blank as "+".
std::string form_encode(std::string_view text)
{
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '*')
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
    auto version = trimmed_or(current_version, PRODUCT_VERSION);
    // The pages send only the version: the build offered must be one that runs here.
    auto platform_name = trimmed_or(platform, RUNNING_PLATFORM_NAME);
    auto arch_name = trimmed_or(arch, running_arch_name());

    // Without a cloud there is nothing to learn: answer as a check that found no update, so
    // that a fresh install's pages see a normal reply, and keep any earlier answer stored.
    if (!cloud_configured(context.settings))
        return Json { { "source", CLOUD_NOT_CONFIGURED }, { "updateAvailable", false },
            { "checkedAt", std::max<std::int64_t>(context.store.clock.unix_ms(), 0) }, { "currentVersion", version },
            { "platform", platform_name }, { "arch", arch_name } };

    auto client = TRY(build_cloud_http_client());
    auto url
        = fmt::format("{}?currentVersion={}&platform={}&arch={}", cloud_url(context.settings, RELEASES_LATEST_PATH),
            form_encode(version), form_encode(platform_name), form_encode(arch_name));
    auto response = TRY(get_from_cloud(context.store, client, url, "Update check"));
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
