#pragma once

#include "cloud/cloud_settings.hpp"
#include "common/app_error.hpp"
#include "platform/http_client.hpp"
#include "store/store_ref.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::cloud {

// Every cloud request must finish within this, body included.
inline constexpr std::chrono::milliseconds CLOUD_REQUEST_TIMEOUT { 15'000 };
// A package archive is held in memory while it is hashed and unpacked; the client stops
// receiving beyond this.
inline constexpr std::size_t MAX_CLOUD_DOWNLOAD_BYTES = 64 * 1024 * 1024;

// The base URL trimmed, without any trailing "/".
std::string cloud_base_url(CloudSettings const& settings);
// False while the base URL is blank or names a host under .invalid, such as the compiled-in
// placeholder: such a name never resolves, so asking it could only fail.
bool cloud_configured(CloudSettings const& settings);
// The "source" of a cloud answer that was never asked because no cloud is configured.
inline constexpr char const* CLOUD_NOT_CONFIGURED = "not-configured";
// The base, one "/", and the path without its leading slashes.
std::string cloud_url(CloudSettings const& settings, std::string_view path);
// An absolute http(s) URL as it is (trimmed), anything else joined to the base.
std::string resolve_cloud_url(CloudSettings const& settings, std::string_view url_or_path);

// One client for all the requests of one run: the 15 s time-out, no headers of our own,
// redirects followed (at most ten), bodies capped.
Result<HttpClient> build_cloud_http_client();

// Sends one request to the cloud. A request that got no answer fails with "cloud-unreachable",
// "cloud-timeout" or "cloud-failed", which pages may show; what the HTTP library said, with
// the address it tried, goes to the log under `what`.
Result<HttpResponse> send_to_cloud(
    store::StoreRef store, HttpClient const& client, HttpRequest const& request, std::string_view what);
// The same for a GET of `url`.
Result<HttpResponse> get_from_cloud(
    store::StoreRef store, HttpClient const& client, std::string url, std::string_view what);

// "<prefix><code> <reason phrase>" for a reply with an unexpected status.
std::string status_failure(std::string_view prefix, long status);

}
