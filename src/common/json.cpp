#include "common/json.hpp"

#include "common/text.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <iterator>
#include <memory>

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

bool is_whole_json(std::string_view text, JsonLimits limits)
{
    if (text.size() > limits.max_bytes || depth_of(text) > limits.max_depth)
        return false;
    return Json::accept(text.begin(), text.end());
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

namespace {

// Whether a value has members still to take apart.
template<class Value> bool has_members(Value const& value) noexcept
{
    return (value.is_array() || value.is_object()) && !value.empty();
}

// Takes `root` apart from its last member backwards until no array or object in it has a
// member left, so that destroying it afterwards, or any member removed on the way, allocates
// nothing. The way back up is kept in a fixed list; below its depth a member is found again
// from the deepest ancestor kept, which costs time, never memory.
// Throws nothing: erase and end throw only for a value that is no array or object, which
// has_members rules out.
// NOLINTNEXTLINE(bugprone-exception-escape)
template<class Value> void take_apart(Value& root) noexcept
{
    constexpr std::size_t KEPT_DEPTH = 256;
    std::array<Value*, KEPT_DEPTH> way {};
    std::size_t depth = 0;
    Value* node = &root;
    for (;;) {
        if (has_members(*node)) {
            auto last = std::prev(node->end());
            if (has_members(*last)) {
                if (depth < KEPT_DEPTH)
                    way[depth++] = node;
                node = &*last;
                continue;
            }
            // A plain value or an empty array or object: destroying it frees only its own block.
            node->erase(last);
            continue;
        }
        if (depth == 0)
            return;
        node = way[--depth];
    }
}

// Empties the array or object a value of the library holds (`stored`, its union of pointers)
// without allocating.
// Throws nothing: as take_apart; the containers' own erase and pop_back never throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
template<class Value, class Stored> void empty_in_place(Stored& stored, nlohmann::detail::value_t type) noexcept
{
    if (type == nlohmann::detail::value_t::object && stored.object) {
        while (!stored.object->empty()) {
            auto last = std::prev(stored.object->end());
            take_apart<Value>(last->second);
            stored.object->erase(last);
        }
    }
    if (type == nlohmann::detail::value_t::array && stored.array) {
        while (!stored.array->empty()) {
            take_apart<Value>(stored.array->back());
            stored.array->pop_back();
        }
    }
}

// Throws nothing: destroying a block the library made runs the destructors above.
// NOLINTNEXTLINE(bugprone-exception-escape)
template<class Block> void free_block(Block* block) noexcept
{
    if (!block)
        return;
    std::allocator<Block> allocator;
    std::allocator_traits<std::allocator<Block>>::destroy(allocator, block);
    allocator.deallocate(block, 1);
}

// What the library's destruction does once the members are gone.
// Throws nothing: as empty_in_place and free_block.
// NOLINTNEXTLINE(bugprone-exception-escape)
template<class Value, class Stored> void destroy_stored(Stored& stored, nlohmann::detail::value_t type) noexcept
{
    using nlohmann::detail::value_t;
    empty_in_place<Value>(stored, type);
    switch (type) {
    case value_t::object:
        free_block(stored.object);
        break;
    case value_t::array:
        free_block(stored.array);
        break;
    case value_t::string:
        free_block(stored.string);
        break;
    case value_t::binary:
        free_block(stored.binary);
        break;
    case value_t::null:
    case value_t::boolean:
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
    case value_t::discarded:
        break;
    }
}

}

template<> void nlohmann::json::json_value::destroy(nlohmann::detail::value_t t)
{
    destroy_stored<nlohmann::json>(*this, t);
}

template<> void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t)
{
    destroy_stored<nlohmann::ordered_json>(*this, t);
}
