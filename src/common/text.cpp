/*
 * Decodes UTF-8 one character at a time with ICU's macros, and builds trimming, counting, cutting,
 * slug making and validation on that decoder. Forward loops start at byte 0 and jump to the end
 * the decoder reports, so positions are byte offsets while counts and limits handled this way are
 * in characters. Ill-formed input does not stop the decoder: it reads as U+FFFD with a flag that
 * tells it from a real U+FFFD. Helpers that look for ASCII alone scan bytes instead, since bytes
 * of multi-byte characters are 0x80 or above. The functions keep no state between calls.
 */
#include "common/text.hpp"

#include <algorithm>
#include <optional>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vanto {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
// The cap sanitize_segment puts on its result, applied once the text is pure ASCII, so it is 80
// bytes as well as 80 characters.
constexpr std::size_t SEGMENT_MAX_CHARS = 80;

using DecodedChar = Utf8Char;

// A UTF-8 sequence is at most four bytes long, so ICU only ever needs a window of four
// bytes around the position; this keeps its 32-bit indices safe on any text length.
constexpr std::size_t SEQUENCE_MAX_BYTES = 4;

// Decodes the character that starts at `position`; an ill-formed sequence gives U+FFFD and
// is skipped as ICU delimits it (its maximal ill-formed part).
DecodedChar decode_at(std::string_view text, std::size_t position)
{
    // `position` must be below text.size(): the subtraction on the next line is unsigned, and
    // U8_NEXT reads a byte before it checks any length. At position 10 of a 12-byte text the
    // window is 2 bytes, so a three-byte sequence cut off there reads as ill-formed.
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data()) + position;
    auto length = static_cast<std::int32_t>(std::min(text.size() - position, SEQUENCE_MAX_BYTES));
    std::int32_t index = 0;
    UChar32 character = 0;
    U8_NEXT(bytes, index, length, character);
    // ICU reports an ill-formed sequence as a negative value. The index has still moved by at
    // least one byte, which is what lets the loops over a text end on any input.
    if (character < 0)
        return { REPLACEMENT_CHARACTER, position + static_cast<std::size_t>(index), false };
    return { static_cast<char32_t>(character), position + static_cast<std::size_t>(index), true };
}

// Decodes the character that ends at `end`, answering it and where it starts (in `end`).
DecodedChar decode_before(std::string_view text, std::size_t end)
{
    // `end` must be above 0, since U8_PREV steps back before it reads. The window covers the last
    // four bytes before `end`, or fewer near the start of the text.
    auto window = std::min(end, SEQUENCE_MAX_BYTES);
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data()) + (end - window);
    auto index = static_cast<std::int32_t>(window);
    UChar32 character = 0;
    U8_PREV(bytes, 0, index, character);
    // U8_PREV leaves the index at the character's first byte inside the window. For a two-byte
    // character ending at byte 10 the index goes from 4 to 2, so the start is 10 - 4 + 2 = 8.
    auto start = end - window + static_cast<std::size_t>(index);
    if (character < 0)
        return { REPLACEMENT_CHARACTER, start, false };
    return { static_cast<char32_t>(character), start, true };
}

// Strips characters the predicate accepts from the front, then from the back, and leaves those in
// the middle alone. The answer is a view into the caller's text, so it lives only as long as that
// text. An ill-formed part is handed to the predicate as U+FFFD.
template<class Predicate> std::string_view trim_both_ends(std::string_view text, Predicate trimmed)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto decoded = decode_at(text, start);
        if (!trimmed(decoded.character))
            break;
        start = decoded.end;
    }
    std::size_t end = text.size();
    // When the first loop consumed the whole text, start equals end and this loop is skipped,
    // giving an empty view.
    while (end > start) {
        auto decoded = decode_before(text, end);
        if (!trimmed(decoded.character))
            break;
        // decode_before answers the start of the character in `end`, so this drops the whole
        // character and not just its last byte.
        end = decoded.end;
    }
    return text.substr(start, end - start);
}

bool is_ascii_letter(char32_t character)
{
    return (character >= U'a' && character <= U'z') || (character >= U'A' && character <= U'Z');
}

bool is_ascii_digit(char32_t character) { return character >= U'0' && character <= U'9'; }

bool is_ascii_alphanumeric(char32_t character) { return is_ascii_letter(character) || is_ascii_digit(character); }

// The characters a segment may hold, shared by map_segment_chars, which replaces the others, and
// collect_slug_chars, which drops them.
bool is_segment_char(char32_t character)
{
    return is_ascii_alphanumeric(character) || character == U'_' || character == U'-';
}

void append_utf8(std::string& output, char32_t character)
{
    // Surrogates and values above 0x10FFFF have no UTF-8 form. Replacing them first means
    // U8_APPEND cannot fail, so its error flag is left unread, and four bytes are enough for the
    // buffer.
    if (character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
        character = REPLACEMENT_CHARACTER;
    std::uint8_t buffer[4];
    std::int32_t length = 0;
    [[maybe_unused]] UBool error = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(character), error);
    output.append(reinterpret_cast<char const*>(buffer), static_cast<std::size_t>(length));
}

// Maps every character to itself (its original bytes) or to one replacement character.
template<class Mapper> std::string map_chars(std::string_view text, Mapper replacement_for)
{
    // The mapper answers a char to write in place of the character, or nullopt to copy its bytes.
    // An ill-formed part reaches the mapper as one U+FFFD, so it becomes at most one replacement.
    // The output is never longer than the input, so the reservation suffices.
    std::string result;
    result.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        auto decoded = decode_at(text, position);
        if (auto replacement = replacement_for(decoded.character))
            result.push_back(*replacement);
        else
            result.append(text.substr(position, decoded.end - position));
        position = decoded.end;
    }
    return result;
}

}

// Lets callers outside walk a text as the loops here do: start at 0, pass the answered `end` as
// the next position, and stop once it reaches text.size(), which is not itself a valid position.
Utf8Char next_utf8_char(std::string_view text, std::size_t position) { return decode_at(text, position); }

std::string utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t position = 0; position < bytes.size();) {
        auto decoded = decode_at(bytes, position);
        // The flag decides, not the character: a U+FFFD really present in the input is well-formed
        // and copied like any other.
        if (decoded.well_formed)
            text.append(bytes.substr(position, decoded.end - position));
        else
            text.append(REPLACEMENT);
        position = decoded.end;
    }
    return text;
}

char to_ascii_lowercase(char character)
{
    return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
}

// Works byte by byte, yet leaves multi-byte characters whole, because none of their bytes falls
// between 'A' and 'Z'.
std::string to_ascii_lowercase(std::string_view text)
{
    std::string result(text);
    for (char& character : result)
        character = to_ascii_lowercase(character);
    return result;
}

std::string to_ascii_uppercase(std::string_view text)
{
    std::string result(text);
    for (char& character : result) {
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
    }
    return result;
}

// Texts of different length are unequal. Only A to Z fold, so "É" and "é" differ here.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    return std::ranges::equal(
        left, right, [](char a, char b) { return to_ascii_lowercase(a) == to_ascii_lowercase(b); });
}

std::optional<std::uint8_t> hex_digit_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return static_cast<std::uint8_t>(digit - '0');
    if (digit >= 'a' && digit <= 'f')
        return static_cast<std::uint8_t>(digit - 'a' + 10);
    if (digit >= 'A' && digit <= 'F')
        return static_cast<std::uint8_t>(digit - 'A' + 10);
    return std::nullopt;
}

std::optional<std::uint8_t> next_hex_byte(std::string_view text, std::size_t position)
{
    // The first test keeps the subtraction from wrapping when `position` lies past the end.
    if (position >= text.size() || text.size() - position < 2)
        return std::nullopt;
    auto high = hex_digit_value(text[position]);
    auto low = hex_digit_value(text[position + 1]);
    if (!high || !low)
        return std::nullopt;
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74.
    return static_cast<std::uint8_t>((*high << 4) | *low);
}

// Boost.URL's decoders refuse a malformed escape; here it is copied, so that no request
// path or key fails to decode.
std::string decode_percent_escapes(std::string_view text, PlusSign plus)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        // Two more characters must follow the percent sign, so a "%" or "%4" at the end is copied
        // as it stands.
        if (character == '%' && index + 2 < text.size()) {
            auto high = hex_digit_value(text[index + 1]);
            auto low = hex_digit_value(text[index + 2]);
            if (high && low) {
                bytes.push_back(static_cast<char>(*high << 4 | *low));
                // Skips the two digits, and the loop's own step passes the percent sign. Decoded
                // output is not scanned again, so "%2541" gives "%41" and not "A".
                index += 2;
                continue;
            }
        }
        // Reached only by characters that are not part of a decoded escape, so "%2B" stays a plus
        // sign even where a bare "+" means a space. The decoded bytes are not checked to be valid
        // UTF-8.
        bytes.push_back(character == '+' && plus == PlusSign::IsSpace ? ' ' : character);
    }
    return bytes;
}

// Each ill-formed part counts as one character, the same measure take_chars cuts by.
std::size_t count_chars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t position = 0; position < text.size(); position = decode_at(text, position).end)
        ++count;
    return count;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t position = 0; position < text.size();) {
        auto decoded = decode_at(text, position);
        if (!decoded.well_formed)
            return false;
        position = decoded.end;
    }
    return true;
}

bool is_white_space(char32_t character)
{
    // Goes by the Unicode property, so the no-break space U+00A0 and the ideographic space U+3000
    // count as well as the ASCII ones.
    return u_hasBinaryProperty(static_cast<UChar32>(character), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t character)
{
    auto code_point = static_cast<UChar32>(character);
    if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(code_point);
    // Adds the numbers that are not alphabetic: decimal digits of any script, and signs such as
    // "½" or "²".
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Answers a byte offset, usable with substr, or npos when there is no white space.
std::size_t find_white_space(std::string_view text)
{
    for (std::size_t position = 0; position < text.size();) {
        auto decoded = decode_at(text, position);
        if (is_white_space(decoded.character))
            return position;
        position = decoded.end;
    }
    return std::string_view::npos;
}

std::string_view trim_white_space(std::string_view text) { return trim_both_ends(text, is_white_space); }

std::string trimmed_or(std::optional<std::string> const& value, std::string_view fallback)
{
    // A missing value, an empty one and one of white space alone all lead to the fallback, which
    // is returned untrimmed.
    auto trimmed = value ? trim_white_space(*value) : std::string_view();
    return std::string(trimmed.empty() ? fallback : trimmed);
}

// Converts through UTF-16 with Unicode's full mapping, so the byte length may change, and
// ill-formed input comes back as U+FFFD.
std::string to_lowercase_full(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale: no Turkish or Lithuanian rules, whatever the user's locale is.
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

// Full mapping can lengthen a text: "ß" becomes "SS". The root locale keeps "i" mapping to "I" for
// every user.
std::string to_uppercase_full(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toUpper(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

std::string sanitize_segment(std::string_view value, std::string_view fallback)
{
    // Lowercasing precedes the mapping, which keeps only ASCII letters, digits, "_" and "-". "
    // Hello World! " becomes "hello world!", then "hello-world-", and "hello-world" once the outer
    // dashes are gone.
    auto lowered = to_lowercase_full(trim_white_space(value));
    auto mapped = map_segment_chars(lowered);
    // Every character is ASCII from here on, so bytes and characters coincide.
    std::string_view trimmed = mapped;
    while (!trimmed.empty() && trimmed.front() == '-')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '-')
        trimmed.remove_suffix(1);
    trimmed = trimmed.substr(0, SEGMENT_MAX_CHARS);
    // Text with nothing usable, such as "!!!", has become dashes and been trimmed away. The
    // fallback is returned as given, neither mapped nor cut.
    if (trimmed.empty())
        return std::string(fallback);
    return std::string(trimmed);
}

std::string_view trim_dashes_and_dots(std::string_view text)
{
    return trim_both_ends(text, [](char32_t character) { return character == U'-' || character == U'.'; });
}

std::string_view trim_quotes_and_brackets(std::string_view text)
{
    return trim_both_ends(text, [](char32_t character) {
        switch (character) {
        case U'"':
        case U'\'':
        case U'(':
        case U')':
        case U',':
        case U'<':
        case U'>':
        case U'[':
        case U']':
            return true;
        default:
            return false;
        }
    });
}

std::string_view trim_non_alphanumeric(std::string_view text)
{
    return trim_both_ends(text, [](char32_t character) { return !is_alphanumeric(character); });
}

std::string_view trim_separator_punctuation(std::string_view text)
{
    return trim_both_ends(text, [](char32_t character) {
        return character == U',' || character == U'-' || character == U'.' || character == U':';
    });
}

// Drops unsuitable characters instead of replacing them, and keeps letter case: "a b-c!" with a
// limit of 3 gives "ab-". The limit counts kept characters, not those read.
std::string collect_slug_chars(std::string_view text, std::size_t limit)
{
    std::string result;
    for (char byte : text) {
        if (result.size() >= limit)
            break;
        // Multi-byte characters never hold ASCII bytes, so a byte scan is a character scan here.
        if (is_segment_char(static_cast<unsigned char>(byte)))
            result.push_back(byte);
    }
    return result;
}

std::string take_chars(std::string_view text, std::size_t count)
{
    // Moves a byte offset by whole characters, so the cut never splits one: two characters of
    // "añb" end at byte 3. A shorter text is returned whole.
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken)
        end = decode_at(text, end).end;
    return std::string(text.substr(0, end));
}

std::string take_chars_with_ellipsis(std::string_view text, std::size_t count)
{
    auto head = take_chars(text, count);
    // The head is a prefix of the text, so a smaller size means something was cut. The ellipsis
    // comes on top of `count`, so a cut result has count + 1 characters.
    if (head.size() < text.size())
        head += "\xE2\x80\xA6";
    return head;
}

std::string keep_ascii_alphanumeric(std::string_view text)
{
    std::string result;
    for (char byte : text) {
        if (is_ascii_alphanumeric(static_cast<unsigned char>(byte)))
            result.push_back(byte);
    }
    return result;
}

// Replaces one for one without merging, so "a  b" gives "a--b". A multi-byte character becomes a
// single dash.
std::string map_segment_chars(std::string_view text)
{
    return map_chars(text, [](char32_t character) -> std::optional<char> {
        if (is_segment_char(character))
            return static_cast<char>(character);
        return '-';
    });
}

// Stricter than map_segment_chars: the underscore turns into a dash too, so "a_b.c" gives "a-b-c".
// Letter case stays.
std::string slug_alnum_dash(std::string_view text)
{
    return map_chars(text, [](char32_t character) -> std::optional<char> {
        if (is_ascii_alphanumeric(character))
            return static_cast<char>(character);
        return '-';
    });
}

std::string slug_package_chars(std::string_view text)
{
    return map_chars(text, [](char32_t character) -> std::optional<char> {
        if (is_ascii_alphanumeric(character) || character == U'-' || character == U'.' || character == U'_')
            return static_cast<char>(character);
        return '-';
    });
}

// Turns everything but letters and numbers into spaces, without merging runs of them. Only A to Z
// are lowered; other letters keep their bytes, so "É" stays uppercase.
std::string words_lowercase_alnum(std::string_view text)
{
    return map_chars(text, [](char32_t character) -> std::optional<char> {
        if (character >= U'A' && character <= U'Z')
            return static_cast<char>(character - U'A' + U'a');
        if (is_alphanumeric(character))
            return std::nullopt;
        return ' ';
    });
}

std::string words_alnum(std::string_view text)
{
    return map_chars(text, [](char32_t character) -> std::optional<char> {
        if (is_alphanumeric(character))
            return std::nullopt;
        return ' ';
    });
}

// Appends to `output` and does not clear it, so a caller can build a text over many calls. The
// quotes are escaped too, which lets the result stand inside a quoted attribute value.
void html_escape(std::string& output, char32_t character)
{
    switch (character) {
    case U'&':
        output += "&amp;";
        return;
    case U'<':
        output += "&lt;";
        return;
    case U'>':
        output += "&gt;";
        return;
    case U'"':
        output += "&quot;";
        return;
    case U'\'':
        output += "&#39;";
        return;
    default:
        append_utf8(output, character);
        return;
    }
}

std::string collect_html_escaped(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    // The escaped characters are all ASCII, so every other byte (including the bytes of
    // multi-byte characters) is copied as it is.
    for (char byte : text) {
        auto value = static_cast<unsigned char>(byte);
        if (value < 0x80)
            html_escape(result, value);
        else
            result.push_back(byte);
    }
    return result;
}

std::vector<std::string> split_and_trim(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    while (true) {
        auto end = text.find(separator);
        // With no separator left, `end` is npos and substr takes the whole rest. Pieces that are
        // empty after trimming are dropped: "a,, b" split at a comma gives "a" and "b".
        auto piece = trim_white_space(text.substr(0, end));
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (end == std::string_view::npos)
            return pieces;
        // A separator in last place leaves an empty text, and the next round adds nothing and
        // returns.
        text.remove_prefix(end + 1);
    }
}

std::set<std::string> split_lowercase_set(std::string_view text)
{
    std::set<std::string> result;
    while (true) {
        auto comma = text.find(',');
        auto piece = trim_white_space(text.substr(0, comma));
        if (!piece.empty()) {
            std::string lowered(piece);
            for (char& byte : lowered)
                byte = to_ascii_lowercase(byte);
            // The set sorts the pieces and keeps one of each, and lowering comes first so that
            // case variants coincide: "B, a,b" gives "a" and "b".
            result.insert(std::move(lowered));
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return result;
}

std::string hex_encode_lower(std::span<std::uint8_t const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        // High half first, always two digits a byte, so 0x0A gives "0a" and the result is twice as
        // long as the input.
        result.push_back(digits[byte >> 4]);
        result.push_back(digits[byte & 0x0F]);
    }
    return result;
}

std::string hex_encode_lower(std::string_view bytes)
{
    return hex_encode_lower(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

}
