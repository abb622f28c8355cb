#include "app_context/asset_table.hpp"

namespace vanto {

namespace {

int hex_value(char character)
{
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

// %XX with two hex digits becomes its byte; every other "%" and "+" stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

// Reads bytes as UTF-8 the way a web decoder does: each maximal ill-formed part becomes
// U+FFFD.
std::string replace_invalid_utf8(std::string_view text)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            result.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed = 2;
            if (byte == 0xE0)
                lower = 0xA0;
            if (byte == 0xED)
                upper = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed = 3;
            if (byte == 0xF0)
                lower = 0x90;
            if (byte == 0xF4)
                upper = 0x8F;
        } else {
            result.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t length = 1;
        bool valid = true;
        for (std::size_t k = 0; k < needed; ++k) {
            if (i + length >= text.size()) {
                valid = false;
                break;
            }
            auto next = static_cast<unsigned char>(text[i + length]);
            if (next < lower || next > upper) {
                valid = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++length;
        }
        if (valid)
            result.append(text.substr(i, length));
        else
            result.append(REPLACEMENT);
        i += length;
    }
    return result;
}

}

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
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = replace_invalid_utf8(percent_decode(path));
    std::string_view relative = decoded;
    if (relative.starts_with('/'))
        relative.remove_prefix(1);
    std::string owned = relative.empty() ? std::string("index.html") : std::string(relative);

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
            auto repaired = replace_invalid_utf8(text);
            bytes->assign(repaired.begin(), repaired.end());
        }
        return ResolvedAsset { key, std::move(*bytes) };
    }
    return std::nullopt;
}

}
