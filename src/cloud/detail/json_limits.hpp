#pragma once

#include "common/json.hpp"
#include "common/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::cloud::detail {

// Readers for outside JSON: a member of the wrong type counts as absent.

inline Json const* member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

inline std::optional<std::string> string_member(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

inline std::string string_or(Json const& object, std::string_view key, std::string_view fallback)
{
    auto value = string_member(object, key);
    return value ? std::move(*value) : std::string(fallback);
}

// A string member trimmed of Unicode white space, or nothing when it is absent or blank.
inline std::optional<std::string> trimmed_member(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    auto trimmed = trim_white_space(value->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// An integer member as a signed 64-bit value; floats and out-of-range values do not count.
inline std::optional<std::int64_t> integer_member(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || !(value->is_number_integer() || value->is_number_unsigned()))
        return std::nullopt;
    return json_written_integer(*value);
}

inline Json array_member(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    return value && value->is_array() ? *value : Json::array();
}

// Limits for JSON from the cloud: a catalogue or a signed manifest is small and flat.
inline constexpr JsonLimits CLOUD_JSON_LIMITS { .max_bytes = 8 * 1024 * 1024, .max_depth = 64 };

}
