/*
 * Turns JSON arrays and plain text into small lists that keep the input order. Both prefix
 * collectors pass their array through one shared filter and differ only in what they store for
 * each trimmed string, while the sequence reader and the word splitter stand alone. No state is
 * kept between calls, and unusable input shortens the result or counts as 0.
 */
#include "common/collections.hpp"

#include "common/text.hpp"

#include <limits>

namespace vanto {

namespace {

constexpr std::size_t PREFIX_MAX_COUNT = 8;
constexpr std::size_t PREFIX_MAX_CHARS = 24;

// Calls `collect` with every string element of the array, trimmed and non-empty, until it
// has collected `limit` of them; elements after that are not looked at.
template<class Collect> void for_each_trimmed_string(Json const& array, std::size_t limit, Collect collect)
{
    if (!array.is_array())
        return;
    std::size_t collected = 0;
    for (auto const& element : array) {
        // Only accepted strings count: three numbers followed by nine words still give the first
        // eight words.
        if (collected >= limit)
            return;
        if (!element.is_string())
            continue;
        auto trimmed = trim_white_space(element.get_ref<std::string const&>());
        if (trimmed.empty())
            continue;
        collect(trimmed);
        ++collected;
    }
}

}

std::vector<std::string> collect_lowercase_prefixes(Json const& array)
{
    std::vector<std::string> prefixes;
    for_each_trimmed_string(
        array, PREFIX_MAX_COUNT, [&](std::string_view trimmed) { prefixes.push_back(to_lowercase_full(trimmed)); });
    return prefixes;
}

std::vector<Json> collect_prefix_values(Json const& array)
{
    std::vector<Json> values;
    for_each_trimmed_string(array, PREFIX_MAX_COUNT,
        [&](std::string_view trimmed) { values.emplace_back(take_chars(trimmed, PREFIX_MAX_CHARS)); });
    return values;
}

std::int64_t event_seq(Json const& value)
{
    if (!value.is_object())
        return 0;
    auto member = value.find("seq");
    if (member == value.end())
        return 0;
    // An event without a usable number compares as 0, so collect_events_after_seq keeps it only
    // for a negative after_seq.
    return json_written_integer(*member).value_or(0);
}

std::vector<std::string_view> collect_words(std::string_view text)
{
    std::vector<std::string_view> words;
    while (true) {
        text = trim_white_space(text);
        if (text.empty())
            return words;
        // The cap handles a last word with no white space after it. The slices point into the
        // caller's text, which must outlive them.
        auto end = std::min(find_white_space(text), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
}

}
