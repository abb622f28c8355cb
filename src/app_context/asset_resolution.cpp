/*
 * Maps a requested path to an embedded asset. The path is decoded once, trimmed of outer slashes
 * and tried as several normalised keys; the first key whose asset can be produced wins, and
 * callers get either the shared asset or their own copy of its bytes.
 */
#include "app_context/asset_table.hpp"
#include "common/text.hpp"

namespace vanto {

std::string asset_key_for_path(std::string_view path)
{
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        auto component = path.substr(start, end - start);
        // Dropping empty and "." components makes "a//b/./c" and "\a\b\c" both become "/a/b/c"
        // form, with one leading slash and none at the end.
        if (!component.empty() && component != ".") {
            key.push_back('/');
            key.append(component);
        }
        start = end + 1;
    }
    if (key.empty())
        key.push_back('/');
    return key;
}

std::optional<ResolvedAsset> resolve_asset(EmbeddedAssets const& assets, std::string_view path)
{
    return resolve_decoded_asset(assets, utf8_lossy(decode_percent_escapes(path)));
}

std::optional<SharedAsset> resolve_shared_asset(EmbeddedAssets const& assets, std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    std::string owned = path.empty() ? std::string("index.html") : std::string(path);

    // Order decides: "settings" tries "/settings", "/settings.html", "/settings/index.html", then
    // the start page, so an unknown path still yields "/index.html" if that exists.
    std::string const candidates[] = {
        asset_key_for_path(owned),
        asset_key_for_path(owned + ".html"),
        asset_key_for_path(owned + "/index.html"),
        "/index.html",
    };
    for (auto const& key : candidates) {
        if (auto asset = assets.kept_asset(key))
            return SharedAsset { key, std::move(asset) };
    }
    return std::nullopt;
}

std::optional<ResolvedAsset> resolve_decoded_asset(EmbeddedAssets const& assets, std::string_view path)
{
    auto shared = resolve_shared_asset(assets, path);
    if (!shared)
        return std::nullopt;
    auto const& asset = *shared->asset;
    return ResolvedAsset {
        std::move(shared->key),
        std::vector<std::uint8_t>(asset.bytes.begin(), asset.bytes.end()),
        asset.content_type,
    };
}

}
