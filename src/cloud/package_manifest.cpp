/*
 * Turns a manifest and the catalogue entry it came in into the record that is cached, listed and
 * served for an installed package. Identity and descriptive members come from the manifest, the
 * signature members from the entry's envelope, the folder and the time from the caller. A missing
 * or blank id or version ends the work with a message before anything is built, while the other
 * members have defaults.
 */
#include "cloud/package_manifest.hpp"

#include "common/json.hpp"

namespace vanto::cloud {

Result<Json> parse_package_manifest(
    std::filesystem::path const& install_dir, Json const& manifest, Json const& entry, std::int64_t now_ms)
{
    auto package_id = string_member_trimmed_if_not_blank(manifest, "packageId");
    if (!package_id)
        return fail_message(PACKAGE_ID_MISSING);
    auto version = string_member_trimmed_if_not_blank(manifest, "version");
    if (!version)
        return fail_message(PACKAGE_VERSION_MISSING);
    auto text_or = [&](std::string_view key, std::string const& fallback) {
        return string_member_trimmed_or(manifest, key, fallback);
    };

    // Only an entry with a separate envelope carries the signature that made the record.
    Json signature = nullptr;
    Json signature_alg = "ed25519";
    if (auto const* envelope = find_member(entry, "manifest")) {
        signature = member_or(*envelope, "signature", nullptr);
        signature_alg = member_or(*envelope, "signatureAlg", "ed25519");
    }

    // For id "neon" and version "1.2.0" the asset base path is the prefix followed by
    // "neon/1.2.0/"; the closing slash keeps relative asset names inside that version.
    return Json {
        { "packageId", *package_id },
        { "version", *version },
        { "kind", text_or("kind", "overlay-theme") },
        { "packageType", text_or("packageType", "theme") },
        { "slot", member_or(manifest, "slot", nullptr) },
        { "templateId", text_or("templateId", *package_id) },
        { "displayName", text_or("displayName", *package_id) },
        { "description", text_or("description", "") },
        { "entry", text_or("entry", "index.html") },
        { "runtime", member_or(manifest, "runtime", Json::object()) },
        { "manifest", manifest },
        { "signature", std::move(signature) },
        { "signatureAlg", std::move(signature_alg) },
        { "cachePath", install_dir.string() },
        { "assetBasePath", std::string(PACKAGE_ASSETS_PREFIX) + *package_id + "/" + *version + "/" },
        { "installedAt", now_ms },
    };
}

}
