#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vanto {

// Small pure functions on UTF-8 text. A character is a Unicode scalar value; counts and cuts
// are in characters, never bytes. A byte that does not start a well-formed UTF-8 sequence
// counts as one character (U+FFFD) that is neither a letter, a digit nor white space, so
// malformed input from pages or peers never makes a helper fail; where a helper copies
// characters unchanged it copies such a byte as it is.

// The length of `text` in characters.
std::size_t count_chars(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Unicode White_Space and "alphanumeric" (Alphabetic, or a numeric general category:
// decimal digit, letter number, other number).
bool is_white_space(char32_t character);
bool is_alphanumeric(char32_t character);

// The byte position of the first white-space character, or npos.
std::size_t find_white_space(std::string_view text);

// Removes Unicode white space from both ends; the result is a slice of `text`.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing without language rules: one character may become several
// (U+0130 gives "i" and a combining dot), the Kelvin sign gives "k", and a capital sigma
// at the end of a word becomes a final sigma.
std::string to_lowercase_full(std::string_view text);

// Turns any user- or page-supplied identifier into a key or folder-name segment of 1 to 80
// characters from a-z, 0-9, "_" and "-"; answers a copy of `fallback` when nothing is left.
std::string sanitize_segment(std::string_view value, std::string_view fallback);

// Trimmers: each answers the middle slice of its input.
std::string_view trim_dashes_and_dots(std::string_view text);
std::string_view trim_quotes_and_brackets(std::string_view text);
std::string_view trim_non_alphanumeric(std::string_view text);
std::string_view trim_separator_punctuation(std::string_view text);

// Keeps only ASCII letters, ASCII digits, "_" and "-", stopping after `limit` kept characters.
std::string collect_slug_chars(std::string_view text, std::size_t limit);
// The first `count` characters (all of them when the text is shorter).
std::string take_chars(std::string_view text, std::size_t count);
std::string keep_ascii_alphanumeric(std::string_view text);

// Mappers: every character is kept or replaced by exactly one character.
std::string map_segment_chars(std::string_view text);
std::string slug_alnum_dash(std::string_view text);
std::string slug_package_chars(std::string_view text);
std::string words_lowercase_alnum(std::string_view text);
std::string words_alnum(std::string_view text);

// Appends `character` to `output`, escaping & < > " and ' as HTML entities.
void html_escape(std::string& output, char32_t character);
std::string collect_html_escaped(std::string_view text);

// Comma-separated pieces, trimmed, without empty ones, with their ASCII capitals lowered.
std::set<std::string> split_lowercase_set(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode_lower(std::span<std::uint8_t const> bytes);
std::string hex_encode_lower(std::string_view bytes);

}
