#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vanto::live_session {

// The identifier part of a catalogue key: the gift id, else a slug of the name, kept to 80
// ASCII letters, digits, "_" and "-"; "gift-<position>" when nothing is left.
std::string gift_catalog_key(std::string_view gift_id, std::string_view gift_name, std::size_t position);

// {gifts, items (the same entries), updatedAt}: one entry per named gift of the default list.
Json gift_catalog_json(std::int64_t now_ms);

}
