#include "common/collections.hpp"

#include "common/text.hpp"

#include <limits>

namespace vanto {

namespace {

constexpr std::size_t PREFIX_MAX_COUNT = 8;
constexpr std::size_t PREFIX_MAX_CHARS = 24;
constexpr std::size_t AUDIO_BAND_COUNT = 32;

std::vector<std::string> split_trimmed(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    while (true) {
        auto end = text.find(separator);
        auto piece = trim_white_space(text.substr(0, end));
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (end == std::string_view::npos)
            return pieces;
        text.remove_prefix(end + 1);
    }
}

// Calls `collect` with every string element of the array, trimmed and non-empty, until it
// has collected `limit` of them; elements after that are not looked at.
template<class Collect> void for_each_trimmed_string(Json const& array, std::size_t limit, Collect collect)
{
    if (!array.is_array())
        return;
    std::size_t collected = 0;
    for (auto const& element : array) {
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

int client_type_rank(std::string_view client_type)
{
    if (client_type == "dialog")
        return 0;
    if (client_type == "main")
        return 1;
    return 2;
}

bool seen_within(std::int64_t now_ms, std::int64_t last_seen_ms, std::int64_t fresh_ms)
{
    // Extreme times from pages must not wrap around: an overflowing difference is as far
    // away as it gets in its direction.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_ms, last_seen_ms, &age))
        return last_seen_ms > now_ms;
    return age <= fresh_ms;
}

std::vector<DockAudioLease> collect_client_entries(
    std::map<std::string, DockAudioLease> const& leases, std::int64_t now_ms)
{
    std::vector<DockAudioLease> entries;
    for (auto const& [client_id, lease] : leases) {
        if (seen_within(now_ms, lease.last_seen_ms, DOCK_AUDIO_LEASE_FRESH_MS))
            entries.push_back(lease);
    }
    return entries;
}

void sort_runtime_clients(std::vector<DockAudioLease>& entries)
{
    std::ranges::stable_sort(entries, [](DockAudioLease const& left, DockAudioLease const& right) {
        auto left_rank = client_type_rank(left.client_type);
        auto right_rank = client_type_rank(right.client_type);
        if (left_rank != right_rank)
            return left_rank < right_rank;
        if (left.last_seen_ms != right.last_seen_ms)
            return left.last_seen_ms < right.last_seen_ms;
        // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
        return left.client_id < right.client_id;
    });
}

std::vector<std::string> split_comma_list(std::string_view text) { return split_trimmed(text, ','); }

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
    return json_written_integer(*member).value_or(0);
}

std::vector<std::string> split_hotkey_parts(std::string_view text) { return split_trimmed(text, '+'); }

std::vector<std::string_view> collect_words(std::string_view text)
{
    std::vector<std::string_view> words;
    while (true) {
        text = trim_white_space(text);
        if (text.empty())
            return words;
        auto end = std::min(find_white_space(text), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
}

std::vector<double> collect_audio_bands(Json const& array)
{
    std::vector<double> bands;
    if (!array.is_array())
        return bands;
    std::size_t looked_at = 0;
    for (auto const& element : array) {
        if (looked_at++ >= AUDIO_BAND_COUNT)
            break;
        if (!element.is_number())
            continue;
        bands.push_back(std::clamp(element.get<double>(), 0.0, 1.0));
    }
    return bands;
}

std::optional<std::uint8_t> next_hex_byte(std::string_view text, std::size_t position)
{
    if (position >= text.size() || text.size() - position < 2)
        return std::nullopt;
    auto high = hex_digit_value(text[position]);
    auto low = hex_digit_value(text[position + 1]);
    if (!high || !low)
        return std::nullopt;
    return static_cast<std::uint8_t>((*high << 4) | *low);
}

void stable_sort_events(std::vector<Json>& events)
{
    std::ranges::stable_sort(
        events, [](Json const& left, Json const& right) { return event_seq(left) < event_seq(right); });
}

}
