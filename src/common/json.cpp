#include "common/json.hpp"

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
        return fail(AppError::json(fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), limits.max_bytes)));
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

}
