#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers of the overlay server: lossy UTF-8, Unicode white space, character
// counts. Kept private to the subsystem.
namespace vanto::overlay::detail {

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// White space as the Unicode standard defines it (the White_Space property).
std::string_view trim_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);
// Full Unicode upper-casing; ASCII-only text takes a fast path.
std::string unicode_upper(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);
// The first n characters of the text, followed by "…" when it was longer.
std::string truncate_chars(std::string_view text, std::size_t n);
// The first n characters, without a marker.
std::string_view first_chars(std::string_view text, std::size_t n);

// Digits only with one optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Digits with one optional leading '+' or '-', within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);

}
