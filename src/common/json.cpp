#include "common/json.hpp"

#include "common/text.hpp"

#include <cmath>
#include <fmt/format.h>

namespace vanto {

namespace {

// The parser's own message without its "[json.exception.parse_error.N] " tag and position.
std::string parse_error_text(nlohmann::json::parse_error const& error, std::string_view text)
{
    std::string message = error.what();
    if (auto tag_end = message.find("] "); tag_end != std::string::npos)
        message.erase(0, tag_end + 2);
    if (auto colon = message.find(": "); colon != std::string::npos && message.starts_with("parse error"))
        message.erase(0, colon + 2);
    std::size_t line = 1;
    std::size_t column = 0;
    auto end = std::min<std::size_t>(error.byte, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::size_t depth_of(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

}

Result<Json> parse_json(std::string_view text, JsonLimits limits)
{
    if (text.size() > limits.max_bytes)
        return fail(AppError::json(
            fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), limits.max_bytes)));
    // Checked before parsing: the parser recurses once per level.
    if (depth_of(text) > limits.max_depth)
        return fail(AppError::json(fmt::format("JSON nesting exceeds the limit of {} levels", limits.max_depth)));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (nlohmann::json::parse_error const& error) {
        return fail(AppError::json(parse_error_text(error, text)));
    } catch (nlohmann::json::exception const& error) {
        return fail(AppError::json(error.what()));
    }
}

std::string to_compact_json(Json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact_json(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::int64_t> json_written_integer(Json const& value)
{
    if (value.is_number_unsigned()) {
        auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> json_whole_number(Json const& value)
{
    if (value.is_number_integer())
        return json_written_integer(value);
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number)
            return std::nullopt;
        if (number < -9223372036854775808.0 || number >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

Json const* find_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool has_member(Json const& object, std::string_view key) { return find_member(object, key) != nullptr; }

Json member_or(Json const& object, std::string_view key, Json fallback)
{
    // Two returns rather than a conditional: `value ? *value : std::move(fallback)` has the
    // type Json const, so the fallback would be copied instead of moved.
    if (auto const* value = find_member(object, key))
        return *value;
    return fallback;
}

std::optional<std::string> string_member_if_string(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::string string_member_or(Json const& object, std::string_view key, std::string_view fallback)
{
    auto value = string_member_if_string(object, key);
    return value ? std::move(*value) : std::string(fallback);
}

std::string string_member_or_empty(Json const& object, std::string_view key)
{
    return string_member_or(object, key, {});
}

std::optional<std::string> string_member_trimmed_if_not_blank(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    auto trimmed = trim_white_space(value->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::string string_member_trimmed_or(Json const& object, std::string_view key, std::string_view fallback)
{
    auto value = string_member_trimmed_if_not_blank(object, key);
    return value ? std::move(*value) : std::string(fallback);
}

std::string string_member_trimmed_or_empty(Json const& object, std::string_view key)
{
    return string_member_trimmed_or(object, key, {});
}

std::optional<std::int64_t> integer_member_if_written_integer(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    return value ? json_written_integer(*value) : std::nullopt;
}

std::int64_t integer_member_written_or(Json const& object, std::string_view key, std::int64_t fallback)
{
    return integer_member_if_written_integer(object, key).value_or(fallback);
}

std::optional<std::int64_t> integer_member_if_whole_number(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    return value ? json_whole_number(*value) : std::nullopt;
}

double number_member_or(Json const& object, std::string_view key, double fallback)
{
    auto const* value = find_member(object, key);
    if (!value || !value->is_number())
        return fallback;
    return value->get<double>();
}

std::optional<double> number_member_if_finite(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    double const number = value->get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

bool bool_member_is_true(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

Json array_member_or_empty(Json const& object, std::string_view key)
{
    auto const* value = find_member(object, key);
    return value && value->is_array() ? *value : Json::array();
}

}
