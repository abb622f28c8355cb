/*
 * Turns the built-in gift list into catalogue JSON, in list order. gift_catalog_json parses the
 * list on each call, skips elements without a usable name and has catalog_entry build the rest,
 * with gift_catalog_key supplying the middle part of each key. Nothing is cached between calls.
 */
#include "live_session/gift_catalog.hpp"

#include "common/text.hpp"
#include "live_session/gift_values.hpp"

#include <fmt/format.h>

namespace vanto::live_session {

namespace {

std::string_view trim_dashes(std::string_view text)
{
    while (text.starts_with('-'))
        text.remove_prefix(1);
    while (text.ends_with('-'))
        text.remove_suffix(1);
    return text;
}

// The element must be an object with a non-blank string "name"; gift_catalog_json checks that
// before calling.
Json catalog_entry(Json const& element, std::size_t position)
{
    auto gift_name = std::string(trim_white_space(element["name"].get<std::string>()));
    std::int64_t diamonds = 0;
    if (element.contains("coin"))
        diamonds = json_whole_number(element["coin"]).value_or(0);
    std::string remote_image;
    if (element.contains("image") && element["image"].is_string()) {
        auto image = element["image"].get<std::string>();
        // Anything but an http or https address, compared in lower case only, leaves the image
        // empty.
        if (image.starts_with("http://") || image.starts_with("https://"))
            remote_image = std::move(image);
    }
    // The position at the end keeps keys apart when names repeat: "Rose" at 3 and at 9 gives
    // "rurar-rose-3" and "rurar-rose-9". A coin value that is missing, unreadable or below 1 is
    // shown as 0.
    return Json {
        { "key", fmt::format("rurar-{}-{}", gift_catalog_key("", gift_name, position), position) },
        { "giftId", "" },
        { "giftName", gift_name },
        { "diamondCount", diamonds >= 1 ? diamonds : 0 },
        { "remoteImageUrl", remote_image },
        { "localImageUrl", "" },
        { "firstSeenAt", 0 },
        { "lastSeenAt", 0 },
        { "seenCount", 0 },
    };
}

}

std::string gift_catalog_key(std::string_view gift_id, std::string_view gift_name, std::size_t position)
{
    auto slug = slug_alnum_dash(to_lowercase_full(trim_white_space(gift_name)));
    auto id = trim_white_space(gift_id);
    // A view into `slug` or `gift_id`; both outlive its use below. A given id wins over the name
    // and is not lowered.
    std::string_view base = id.empty() ? trim_dashes(slug) : id;
    auto key = collect_slug_chars(base, 80);
    if (key.empty())
        return fmt::format("gift-{}", position);
    return key;
}

Json gift_catalog_json(std::int64_t now_ms)
{
    Json gifts = Json::array();
    auto parsed = parse_json(default_gift_list_text());
    if (parsed && parsed->is_array()) {
        std::size_t position = 0;
        for (auto const& element : *parsed) {
            bool named = element.is_object() && element.contains("name") && element["name"].is_string()
                && !trim_white_space(element["name"].get<std::string>()).empty();
            if (named)
                gifts.push_back(catalog_entry(element, position));
            // Skipped elements are counted too, so a key follows the element's place in the list
            // and not its place in the result.
            ++position;
        }
    }
    // A list that cannot be parsed gives two empty arrays, not an error.
    return Json { { "gifts", gifts }, { "items", gifts }, { "updatedAt", now_ms } };
}

}
