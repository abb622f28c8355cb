/*
 * Helpers for the webcast tests: they turn readable hex into octets and back, write varints and
 * length-delimited fields, and decode a record chosen by name into text. Together they let a table
 * row state its input and its expected result as plain strings.
 */
#pragma once

#include "webcast/record_registry.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::webcast::testing {

// "08 96 01" -> the three bytes; blanks are ignored.
inline std::string from_hex(std::string_view hex)
{
    std::string bytes;
    // -1 means that no digit is pending; a digit value is 0 to 15, so the two cannot be confused.
    int high = -1;
    for (char const character : hex) {
        if (character == ' ')
            continue;
        int value;
        if (character >= '0' && character <= '9')
            value = character - '0';
        else if (character >= 'a' && character <= 'f')
            value = character - 'a' + 10;
        else if (character >= 'A' && character <= 'F')
            value = character - 'A' + 10;
        else
            throw std::invalid_argument("bad hex digit");
        if (high < 0) {
            high = value;
        } else {
            // With 9 pending and 6 read this gives 9 << 4 | 6 = 0x96.
            bytes.push_back(static_cast<char>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

inline std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (char const character : bytes) {
        // Without this cast ff could be a negative char, and its shifted value would index before
        // the start of digits.
        auto const byte = static_cast<unsigned char>(character);
        if (!hex.empty())
            hex.push_back(' ');
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

inline std::string to_hex(std::vector<std::uint8_t> const& bytes)
{
    return to_hex(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

// Returns a pointer to the registry's entry, or null if the name is not there; matching is exact.
inline RecordCodec const* find_codec(std::string_view name)
{
    auto const codecs = record_codecs();
    auto const found = std::ranges::find(codecs, name, &RecordCodec::name);
    return found == codecs.end() ? nullptr : &*found;
}

// The dump of the decoded record, or the decode error's text.
inline std::string decode_to_text(std::string_view record, std::string_view bytes)
{
    auto const* codec = find_codec(record);
    // A misspelt record name comes back as text too, so a table row fails with a readable
    // mismatch.
    if (codec == nullptr)
        return "no such record";
    auto result = codec->decode_and_dump(bytes);
    return result ? *result : result.error().text();
}

// A varint of `value`, as the wire writes it.
inline std::string varint(std::uint64_t value)
{
    std::string out;
    // Low seven bits go first. 300 gives ac, then 2 is left and is written as 02. Zero skips the
    // loop and still yields one octet.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string length_delimited(std::uint32_t field, std::string_view body)
{
    // The 2 is the length-delimited wire type. Field 45 gives 45 << 3 | 2 = 362, written as ea 02.
    return varint(field << 3 | 2) + varint(body.size()) + std::string(body);
}

}
