#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// Small pure functions on UTF-8 text. A character is a Unicode scalar value; counts and cuts
// are in characters, never bytes. A byte that does not start a well-formed UTF-8 sequence
// counts as one character (U+FFFD) that is neither a letter, a digit nor white space, so
// malformed input from pages or peers never makes a helper fail; where a helper copies
// characters unchanged it copies such a byte as it is.

// The character that starts at byte `position` of `text` and the position after it. An
// ill-formed sequence gives U+FFFD and spans its maximal ill-formed part: the longest start
// of a well-formed sequence, or one byte. "x\xE2\x82y" is thus x, one U+FFFD, y.
struct Utf8Char {
    char32_t character;
    std::size_t end;
    bool well_formed;
};
Utf8Char next_utf8_char(std::string_view text, std::size_t position);

// The bytes read as UTF-8 text, each maximal ill-formed part replaced by one U+FFFD, as
// browsers and the Unicode standard's recommended practice decode.
std::string utf8_lossy(std::string_view bytes);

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

// The value without white space at its ends, or `fallback` when it is missing or blank.
std::string trimmed_or(std::optional<std::string> const& value, std::string_view fallback);

// Full Unicode lower-casing without language rules: one character may become several
// (U+0130 gives "i" and a combining dot), the Kelvin sign gives "k", and a capital sigma
// at the end of a word becomes a final sigma.
std::string to_lowercase_full(std::string_view text);

// Full Unicode upper-casing without language rules ("ß" gives "SS").
std::string to_uppercase_full(std::string_view text);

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
// The first `count` characters followed by "…" when the text was longer, else the text.
std::string take_chars_with_ellipsis(std::string_view text, std::size_t count);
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

// Splits at every `separator`; pieces are trimmed of white space, empty ones dropped, the
// rest kept in order with their duplicates.
std::vector<std::string> split_and_trim(std::string_view text, char separator);

// Comma-separated pieces, trimmed, without empty ones, with their ASCII capitals lowered.
std::set<std::string> split_lowercase_set(std::string_view text);

// ASCII case only: protocol tokens, header names, host names and file extensions, whose
// case rules are ASCII whatever the user's language.
char to_ascii_lowercase(char character);
std::string to_ascii_lowercase(std::string_view text);
std::string to_ascii_uppercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

// The value of one hexadecimal digit (0-9, a-f, A-F), or nothing.
std::optional<std::uint8_t> hex_digit_value(char digit);

// The byte written by the two hexadecimal digits at `position`, or nothing when either is
// missing or not a digit 0-9, a-f or A-F (which makes the whole hexadecimal text invalid).
std::optional<std::uint8_t> next_hex_byte(std::string_view text, std::size_t position);

// What "+" means in the text being decoded: itself (paths, URLs) or a space (form-encoded
// query strings).
enum class PlusSign { Kept, IsSpace };

// Replaces every "%" followed by two hexadecimal digits with the byte they write; any other
// "%" is copied as it is. The result is bytes, not necessarily UTF-8.
std::string decode_percent_escapes(std::string_view text, PlusSign plus = PlusSign::Kept);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode_lower(std::span<std::uint8_t const> bytes);
std::string hex_encode_lower(std::string_view bytes);

}
