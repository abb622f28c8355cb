#include "webcast/diagnostics.hpp"

#include <fmt/format.h>

namespace vanto::webcast {

char const* diagnostic_level_name(DiagnosticLevel level)
{
    switch (level) {
    case DiagnosticLevel::Trace:
        return "trace";
    case DiagnosticLevel::Debug:
        return "debug";
    case DiagnosticLevel::Info:
        return "info";
    case DiagnosticLevel::Warning:
        return "warning";
    case DiagnosticLevel::Error:
        return "error";
    }
    return "?";
}

namespace {

// The length of the well-formed UTF-8 sequence at `index`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t index)
{
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char const lead = byte(index);
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - index < length || byte(index + 1) < low || byte(index + 1) > high)
        return 0;
    for (std::size_t next = 2; next < length; ++next) {
        if ((byte(index + next) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

}

std::string escape_for_diagnostic(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        auto const byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F)
                out.append(fmt::format("\\x{:02x}", byte));
            else if (byte == '\\')
                out.append("\\\\");
            else
                out.push_back(static_cast<char>(byte));
            ++index;
            continue;
        }
        std::size_t const length = sequence_length(text, index);
        if (length == 0) {
            out.append(fmt::format("\\x{:02x}", byte));
            ++index;
            continue;
        }
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[index + 1]) < 0xA0) {
            out.append(fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[index + 1])));
        } else {
            out.append(text.substr(index, length));
        }
        index += length;
    }
    return out;
}

}
