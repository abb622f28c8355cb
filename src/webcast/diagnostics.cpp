/*
 * Turns diagnostic levels into fixed words and peer text into a form that stays on one log line.
 * The escaping is a single pass that takes ASCII byte by byte and hands the rest to the shared
 * UTF-8 reader, copying well-formed characters through unchanged.
 */
#include "webcast/diagnostics.hpp"

#include "common/text.hpp"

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
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::string escape_for_diagnostic(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        auto const byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            // A tab becomes \x09, while a backslash is doubled so that a typed \x09 stays
            // distinguishable from an escaped tab.
            if (byte < 0x20 || byte == 0x7F)
                out.append(fmt::format("\\x{:02x}", byte));
            else if (byte == '\\')
                out.append("\\\\");
            else
                out.push_back(static_cast<char>(byte));
            ++index;
            continue;
        }
        // Unlike text read for display, each byte of an ill-formed sequence is shown on its
        // own: a diagnostic must keep every byte that arrived.
        auto const decoded = next_utf8_char(text, index);
        if (!decoded.well_formed) {
            out.append(fmt::format("\\x{:02x}", byte));
            ++index;
            continue;
        }
        std::size_t const length = decoded.end - index;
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
