/*
 * Works out from a gift's name what it is worth and whether it marks attendance. The default list
 * is parsed once into a table keyed by normalize_gift_name, and gift_diamond_value looks names up
 * through the same function; changing the key form on one side only would make lookups miss.
 */
#include "live_session/gift_values.hpp"

#include "common/collections.hpp"
#include "common/text.hpp"

#include <string>

namespace vanto::live_session {

namespace embedded {
std::string_view default_gifts_json();
}

std::string_view default_gift_list_text() { return embedded::default_gifts_json(); }

// "Heart-Me!" becomes "heart me": the joining loop drops edge spaces and repeated ones.
std::string normalize_gift_name(std::string_view name)
{
    auto mapped = words_lowercase_alnum(name);
    std::string key;
    for (auto word : collect_words(mapped)) {
        if (!key.empty())
            key += ' ';
        key.append(word);
    }
    return key;
}

void read_default_gift_entry(Json const& element, GiftCoinTable& table)
{
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string())
        return;
    auto key = normalize_gift_name(element["name"].get<std::string>());
    std::int64_t coin = 0;
    if (element.contains("coin"))
        coin = json_written_integer(element["coin"]).value_or(0);
    // Entries without a positive coin value are left out, so looking them up ends at the fallback
    // of 1.
    if (!key.empty() && coin > 0)
        table[key] = coin;
}

GiftCoinTable const& default_gift_catalog()
{
    // A function-local static is built once; concurrent first callers wait for that build.
    static GiftCoinTable const table = [] {
        GiftCoinTable built;
        auto parsed = parse_json(default_gift_list_text());
        // An unreadable list leaves an empty table for the rest of the run.
        if (!parsed || !parsed->is_array())
            return built;
        for (auto const& element : *parsed)
            read_default_gift_entry(element, built);
        return built;
    }();
    return table;
}

std::int64_t gift_diamond_value(std::string_view name, std::int64_t message_value)
{
    if (message_value >= 1)
        return message_value;
    auto key = normalize_gift_name(name);
    // Compared after normalising, so "MAWAR!" also becomes "rose".
    if (key == "galaksi")
        key = "galaxy";
    else if (key == "mawar")
        key = "rose";
    auto const& table = default_gift_catalog();
    auto found = table.find(key);
    if (found == table.end())
        return 1;
    return found->second < 1 ? 1 : found->second;
}

bool is_heart_me_gift(std::string_view name)
{
    // Spaces vanish here, unlike in normalize_gift_name, so "Heart Me", "heart-me" and "HeartMe"
    // all match.
    return keep_ascii_alphanumeric(to_lowercase_full(trim_white_space(name))) == "heartme";
}

}
