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

std::optional<ResolvedAsset> resolve_decoded_asset(EmbeddedAssets const& assets, std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    std::string owned = path.empty() ? std::string("index.html") : std::string(path);

    std::string const candidates[] = {
        asset_key_for_path(owned),
        asset_key_for_path(owned + ".html"),
        asset_key_for_path(owned + "/index.html"),
        "/index.html",
    };
    for (auto const& key : candidates) {
        auto bytes = assets.get_embedded_asset(key);
        if (!bytes)
            continue;
        if (key.ends_with(".html")) {
            std::string_view text(reinterpret_cast<char const*>(bytes->data()), bytes->size());
            auto repaired = utf8_lossy(text);
            bytes->assign(repaired.begin(), repaired.end());
        }
        auto content_type = embedded_asset_content_type(key, *bytes);
        return ResolvedAsset { key, std::move(*bytes), std::move(content_type) };
    }
    return std::nullopt;
}

}
