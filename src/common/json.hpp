#pragma once

#include "common/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The JSON library's own destruction of an array or object gathers the members into a list it
// allocates, inside a destructor that may not throw: a value destroyed while memory is short
// ended the program. These replace it for the two kinds of values the program uses, taking the
// members apart in place from the last one backwards, which allocates nothing (json.cpp).
template<> void nlohmann::json::json_value::destroy(nlohmann::detail::value_t t);
template<> void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t);

namespace vanto {

// Generic JSON values keep their members in ascending byte order of their keys (std::map),
// which is the order the system writes them in. Records whose key order is fixed use
// nlohmann::ordered_json instead.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonLimits {
    std::size_t max_bytes = 16 * 1024 * 1024;
    std::size_t max_depth = 128;
};

// Parses untrusted JSON text. Errors carry the parser's message followed by " at line L
// column C"; texts over the size limit or nested deeper than the depth limit are refused.
Result<Json> parse_json(std::string_view text, JsonLimits limits = {});

// Whether parse_json would take the text, told without building its value: for text that is
// passed on as it is.
bool is_whole_json(std::string_view text, JsonLimits limits = {});

// Compact text (no white space), keys in byte order, invalid UTF-8 replaced by U+FFFD.
std::string to_compact_json(Json const& value);
std::string to_compact_json(OrderedJson const& value);

// Two rules for reading a JSON number as a signed 64-bit integer; both refuse other types and
// values outside the i64 range.
// The strict one: only a number written without fraction or exponent ("3", "-7"); "3.0" and
// "3e0" are refused.
std::optional<std::int64_t> json_written_integer(Json const& value);
// The lax one: any number whose value is whole ("3", "3.0"); 3.5 and 1e300 are refused.
std::optional<std::int64_t> json_whole_number(Json const& value);

// Readers for one member of a JSON object. Each name says its rule; every one of them treats a
// value that is not an object, a missing member and a member of another kind alike ("absent").
// Texts are trimmed of Unicode white space only where the name says "trimmed".

// The member itself, or null.
Json const* find_member(Json const& object, std::string_view key);
bool has_member(Json const& object, std::string_view key);
// A copy of the member of any kind, else the fallback.
Json member_or(Json const& object, std::string_view key, Json fallback);

std::optional<std::string> string_member_if_string(Json const& object, std::string_view key);
std::string string_member_or(Json const& object, std::string_view key, std::string_view fallback);
std::string string_member_or_empty(Json const& object, std::string_view key);
// The trimmed text; a text that is blank after trimming counts as absent.
std::optional<std::string> string_member_trimmed_if_not_blank(Json const& object, std::string_view key);
std::string string_member_trimmed_or(Json const& object, std::string_view key, std::string_view fallback);
// The trimmed text, empty when absent or blank.
std::string string_member_trimmed_or_empty(Json const& object, std::string_view key);

// The strict integer rule of json_written_integer, on a member.
std::optional<std::int64_t> integer_member_if_written_integer(Json const& object, std::string_view key);
std::int64_t integer_member_written_or(Json const& object, std::string_view key, std::int64_t fallback);
// The lax integer rule of json_whole_number, on a member.
std::optional<std::int64_t> integer_member_if_whole_number(Json const& object, std::string_view key);
// Any JSON number as a double.
double number_member_or(Json const& object, std::string_view key, double fallback);
// Any JSON number as a double; NaN and infinities (which JSON cannot write back) count as absent.
std::optional<double> number_member_if_finite(Json const& object, std::string_view key);

// Only the JSON value true is true.
bool bool_member_is_true(Json const& object, std::string_view key);
// An array member, else an empty array.
Json array_member_or_empty(Json const& object, std::string_view key);

}
