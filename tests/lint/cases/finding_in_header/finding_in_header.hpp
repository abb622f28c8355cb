#pragma once

#include <string>

// bugprone-integer-division in a header the filter names: the gate must show it although the
// walk skips the library headers included beside it.
inline double half_length(std::string const& text)
{
    return text.size() / 2;
}
