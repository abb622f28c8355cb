#pragma once

#include "common/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}
