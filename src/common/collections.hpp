#pragma once

#include "common/json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// Small routines that filter a list, a text or a JSON array into a new list, or order a list,
// each with one fixed rule of the program, shared by the live session and the song requests.
// None of them changes its input. The rules that belong to one subsystem live with it: the
// dock-lease and runtime-client order in the overlay server, hotkey parts with the hotkeys.

// Up to 8 string elements of a JSON array, trimmed, non-empty, fully lower-cased.
std::vector<std::string> collect_lowercase_prefixes(Json const& array);

// Up to 8 string elements of a JSON array, trimmed, non-empty, cut to 24 characters.
std::vector<Json> collect_prefix_values(Json const& array);

// The member "seq" of a JSON object as a signed 64-bit integer. Missing, non-integer (a
// fraction or exponent form) or above the i64 range counts as 0.
std::int64_t event_seq(Json const& value);

// Copies of the values whose seq is greater than `after_seq`, in input order.
template<std::ranges::input_range Values>
std::vector<Json> collect_events_after_seq(Values const& values, std::int64_t after_seq)
{
    std::vector<Json> result;
    for (Json const& value : values) {
        if (event_seq(value) > after_seq)
            result.push_back(value);
    }
    return result;
}

// The words of a text: slices of it between runs of Unicode white space.
std::vector<std::string_view> collect_words(std::string_view text);

// Positions, ascending, of the items whose `status` is exactly "waiting". The item type
// belongs to the song requests; it only needs a `status` text member.
template<std::ranges::input_range Items> std::vector<std::size_t> waiting_item_indices(Items const& items)
{
    std::vector<std::size_t> positions;
    std::size_t position = 0;
    for (auto const& item : items) {
        if (std::string_view(item.status) == "waiting")
            positions.push_back(position);
        ++position;
    }
    return positions;
}

}
