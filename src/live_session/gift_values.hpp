#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vanto::live_session {

// The built-in default gift list (name, coin, image per gift) as the program carries it.
std::string_view default_gift_list_text();

// The lookup key of a gift name: letters and digits kept (ASCII capitals lowered), every
// other character a space, runs of white space joined into one space.
std::string normalize_gift_name(std::string_view name);

// The diamonds one gift is worth: the message's own value when it is at least 1, else the
// default list's coins for the name (aliases galaksi and mawar), else 1.
std::int64_t gift_diamond_value(std::string_view name, std::int64_t message_value);

// The attendance gift: the name's ASCII letters and digits, lower-cased, spell "heartme".
bool is_heart_me_gift(std::string_view name);

using GiftCoinTable = std::unordered_map<std::string, std::int64_t>;

// One element of the default list into the table (a later entry replaces an earlier one).
void read_default_gift_entry(Json const& element, GiftCoinTable& table);

// The coin table, built from the default list on first use and read-only afterwards.
GiftCoinTable const& default_gift_catalog();

}
