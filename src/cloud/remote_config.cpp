/*
 * Keeps a local copy of a JSON document fetched over HTTP and answers summaries of it. One stored
 * record does three jobs: it holds the document, the entity tag for the next conditional request
 * and the time that throttles the next fetch. A sync reads that record, decides whether to go to
 * the network, and writes it back after a 304 or an accepted 2xx reply. A failed request or an
 * unusable reply returns before the write, so the old record stays and the throttle still counts
 * from its time.
 */
#include "cloud/remote_config.hpp"

#include "cloud/detail/files.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "platform/http_client.hpp"
#include "store/kv_store.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace vanto::cloud {

namespace {

// now − last < interval as a signed difference; a stored time far away cannot overflow it.
bool throttled(std::int64_t now, std::int64_t last)
{
    // With last = 1,000,000 a call at 2,799,999 has 1,799,999 ms elapsed and is throttled; at
    // 2,800,000 it is not. A last time ahead of now gives a negative difference and also counts as
    // throttled. If the subtraction overflows, only its sign matters, and comparing the two times
    // gives that.
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, last, &elapsed))
        return last > now;
    return elapsed < REMOTE_CONFIG_INTERVAL_MS;
}

// Accepts tab and 0x20 to 0x7E. The tag goes back out as a request header value, where a line
// break would end the header.
bool printable_etag(std::string_view value)
{
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

OrderedJson sync_result(
    bool checked, bool changed, char const* source, Json const& document, std::int64_t last, std::int64_t next)
{
    OrderedJson result = OrderedJson::object();
    result["checked"] = checked;
    result["changed"] = changed;
    result["source"] = source;
    result["config_version"] = string_member_or_empty(document, "configVersion");
    result["theme_manifest_version"] = string_member_or_empty(document, "themeManifestVersion");
    result["last_checked_at"] = last;
    result["next_check_after"] = next;
    result["theme_count"] = array_member_or_empty(document, "themes").size();
    return result;
}

std::optional<std::string> configured_url()
{
    auto const* raw = std::getenv(REMOTE_CONFIG_URL_VARIABLE);
    if (!raw)
        return std::nullopt;
    std::string value(raw);
    if (!is_valid_utf8(value) || trim_white_space(value).empty())
        return std::nullopt;
    return value;
}

}

Result<OrderedJson> sync_remote_config_body(CloudContext const& context, bool force)
{
    auto now = std::max<std::int64_t>(context.store.clock.unix_ms(), 0);
    auto stored = TRY(store::kv_get(context.store, REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY));
    // A stored value that is not an object counts as no record: the time falls back to 0 and no
    // entity tag is sent.
    bool has_stored = stored && stored->is_object();
    Json old = has_stored ? *stored : Json::object();
    auto last = integer_member_written_or(old, "lastCheckedAt", 0);

    // Tested before the URL is read, so within the interval the cached answer comes back whatever
    // the environment now says.
    if (!force && throttled(now, last))
        return sync_result(false, false, "cache-throttled", old, last, saturating_add(last, REMOTE_CONFIG_INTERVAL_MS));

    auto url = configured_url();
    // Nothing is stored here, so the reported next check is only advice: the throttle keeps using
    // the old time.
    if (!url)
        return sync_result(false, false, "no-endpoint", old, last, saturating_add(now, REMOTE_CONFIG_INTERVAL_MS));

    HttpClientOptions options;
    options.total_timeout = REMOTE_CONFIG_TIMEOUT;
    options.connect_timeout = REMOTE_CONFIG_TIMEOUT;
    options.max_response_bytes = MAX_REMOTE_CONFIG_BYTES;
    auto client = TRY(HttpClient::create(std::move(options)));
    HttpRequest request;
    request.url = *url;
    if (has_stored) {
        auto etag = old.find("etag");
        if (etag != old.end() && etag->is_string())
            request.headers.push_back({ "If-None-Match", etag->get<std::string>() });
    }
    // The reply names the reason only; the HTTP library's words (the address and port it
    // tried) are for the log.
    auto sent = client.send(request);
    if (!sent) {
        context.store.log_line(fmt::format("Remote config failed: {}", sent.error().text()));
        return fail_message(http_failure_text("remote-config", sent.error()));
    }
    auto response = std::move(*sent);

    // Has to come before the 2xx test, which would reject 304. Only the time moves; the checksum
    // stays the one computed at the last full download.
    if (response.status == 304) {
        old["lastCheckedAt"] = now;
        TRY(store::kv_put(context.store, REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY, old));
        return sync_result(true, false, "not-modified", old, now, saturating_add(now, REMOTE_CONFIG_INTERVAL_MS));
    }
    if (response.status < 200 || response.status > 299)
        return fail_message(
            fmt::format("Remote config failed: {} {}", response.status, http_reason_phrase(response.status)));

    auto header = response.header("ETag");
    std::string etag = header && printable_etag(*header) ? std::string(*header) : std::string();
    auto document = TRY(parse_json(response.body));
    if (document.is_null())
        document = Json::object();
    // The program adds its own keys to the document, which therefore has to be an object.
    if (!document.is_object())
        return fail_message("Remote config is not a JSON object.");
    // These assignments replace members of the same name that the server may have sent.
    document["etag"] = etag;
    document["lastCheckedAt"] = now;
    // Hashed with the new etag and time, and with any "checksum" the document brought.
    document["checksum"] = detail::sha256_hex(to_compact_json(document));

    // Only the two version strings decide this. A reply with other themes but the same versions is
    // stored, yet reported as unchanged.
    bool changed = string_member_or_empty(document, "configVersion") != string_member_or_empty(old, "configVersion")
        || string_member_or_empty(document, "themeManifestVersion")
            != string_member_or_empty(old, "themeManifestVersion");
    TRY(store::kv_put(context.store, REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY, document));
    return sync_result(true, changed, "remote", document, now, saturating_add(now, REMOTE_CONFIG_INTERVAL_MS));
}

Result<OrderedJson> get_theme_catalog_body(store::StoreRef store)
{
    auto stored = TRY(store::kv_get(store, REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY));
    Json manifest = stored && stored->is_object() ? *stored : Json::object();
    OrderedJson snapshot = OrderedJson::object();
    snapshot["last_checked_at"] = integer_member_written_or(manifest, "lastCheckedAt", 0);
    snapshot["config_version"] = string_member_or_empty(manifest, "configVersion");
    snapshot["theme_manifest_version"] = string_member_or_empty(manifest, "themeManifestVersion");
    // Json and OrderedJson are distinct types, so the array crosses over as text.
    snapshot["themes"] = OrderedJson::parse(array_member_or_empty(manifest, "themes").dump());
    return snapshot;
}

}
