#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Whole numbers in query strings and headers of the overlay server.
namespace vanto::overlay::detail {

// Digits only with one optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Digits with one optional leading '+' or '-', within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);

}
