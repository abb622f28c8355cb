#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Finding a value's text in a JSON document by its brackets and strings alone, without parsing
// what lies around it: a document of many small records builds to many times its size, and
// parsing it even without building costs more than the one value wanted.
namespace vanto {

// The end of the JSON string that starts at `at` (its opening quote), just past its closing
// quote; nothing when it has none.
std::optional<std::size_t> json_string_end(std::string_view text, std::size_t at);

// The end of the JSON value that starts at `at`, told from its brackets and strings alone;
// nothing when it is cut short or there is no value at `at`.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t at);

// The text of the value of the object's member `name` (the last, when it is named twice, as a
// parse of the whole reads it), keys compared as they decode. Nothing when the document is no
// object, has no such member, or is cut short.
std::optional<std::string_view> json_member_text(std::string_view document, std::string_view name);

}
