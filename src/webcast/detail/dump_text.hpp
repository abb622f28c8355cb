#pragma once

#include <string>
#include <string_view>

namespace vanto::webcast::detail {

// A quoted text in which every byte outside printable ASCII, and the quote and backslash,
// is written as \xNN, so that any byte string (texts, opaque blobs) dumps to one plain line.
inline void append_quoted(std::string& out, std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (char const character : bytes) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out.push_back(character);
            continue;
        }
        out.append("\\x");
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    out.push_back('"');
}

}
