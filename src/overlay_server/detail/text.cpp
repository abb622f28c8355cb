/*
 * Checks, cuts, changes and parses text byte by byte, mostly without leaving UTF-8. One strict
 * checker serves both the repair and the validity test, while a lighter decoder, used for
 * trimming, does no checking and so relies on text that is already valid. Counting and cutting
 * find characters by skipping continuation bytes (10xxxxxx). The number parsers take whole strings
 * or nothing. No state is kept between calls.
 */
#include "overlay_server/detail/text.hpp"

#include <charconv>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vanto::overlay::detail {

namespace {

// Length of the valid UTF-8 sequence at the start of bytes, or 0 when the first bytes do
// not form one. Follows the "maximal subpart" rule: an invalid prefix of a sequence is
// replaced by one U+FFFD, so the caller skips max(1, length of the valid prefix).
std::size_t valid_sequence(std::string_view bytes, std::size_t& invalid_prefix)
{
    // Reads byte 0 at once, so bytes must not be empty; both callers test their index first.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    invalid_prefix = 1;
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds of the second byte, narrowed below for four leads: E0 and F0 would otherwise admit
    // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return 0;
        unsigned char continuation = byte(i);
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        if (continuation < lo || continuation > hi)
            return 0;
        // Grows with each accepted byte. For E2 82 41 it reaches 2 before 41 fails, so the caller
        // writes one U+FFFD, skips two bytes and still keeps the "A".
        invalid_prefix = i + 1;
    }
    return length;
}

// Decodes one scalar from valid UTF-8 at text[i], advancing i.
char32_t decode_one(std::string_view text, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead: mask 1F, 0F or 07 for lengths 2, 3 and 4. For C3 A9 this
    // gives 3, and the loop makes 3 * 64 + 0x29 = 0xE9.
    char32_t value = lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        value = (value << 6) | (byte(i + k) & 0x3F);
    i += length;
    return value;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming leaves them in
// place.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    // A first guess only: a single bad byte becomes three, so the output can outgrow the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t invalid_prefix = 1;
        std::size_t length = valid_sequence(bytes.substr(i), invalid_prefix);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_prefix;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

// Stops at the first bad sequence; empty input is valid.
bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid_prefix = 1;
        std::size_t length = valid_sequence(bytes.substr(i), invalid_prefix);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Returns a view into text, which must outlive it. Text of white space alone gives an empty view.
std::string_view trim_unicode(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_unicode_space(decode_one(text, next)))
            break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes to the lead of the last character. With 61 E3 80 80,
        // begin goes from 3 to 1, U+3000 is decoded there, and end becomes 1.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        std::size_t probe = begin;
        if (!is_unicode_space(decode_one(text, probe)))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

// Bytes from 0x80 up are left alone, so multi-byte characters survive and no locale plays a part.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string unicode_upper(std::string_view text)
{
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the machine's language: "i" becomes "I" even
    // on a Turkish system. The length can change, as "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Cuts just before the lead byte of character n + 1, so a sequence is not split. For "aéb" and n =
// 2 the cut falls at byte 3, after both bytes of "é".
std::string_view first_chars(std::string_view text, std::size_t n)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// The marker comes on top of the n characters: "abcd" with n = 2 gives "ab…", three characters
// long.
std::string truncate_chars(std::string_view text, std::size_t n)
{
    auto head = first_chars(text, n);
    if (head.size() == text.size())
        return std::string(text);
    return std::string(head) + "\xE2\x80\xA6";
}

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    // from_chars does not accept a plus sign. Only one is removed, so "++5" fails the digit check.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow ends here: 18446744073709551616 passes the digit check but is out of range, and
    // gives nullopt.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text)
{
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // The minus goes back on before parsing, because -9223372036854775808 fits while its magnitude
    // alone would overflow.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}
