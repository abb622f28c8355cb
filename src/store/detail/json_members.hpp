#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vanto::store::detail {

// A member that counts as an integer only when it is a JSON integer within the signed 64-bit
// range; fractions (also 3.0), larger numbers and other types count as missing.
inline std::optional<std::int64_t> integer_member(Json const& object, char const* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto member = object.find(name);
    if (member == object.end())
        return std::nullopt;
    return json_written_integer(*member);
}

inline std::optional<std::string> string_member(Json const& object, char const* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto member = object.find(name);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// Runs "ROLLBACK" when a failed step left the connection inside the transaction; its own
// error is of no use to the caller, who reports the step's error.
template<class DatabaseType> void roll_back_if_open(DatabaseType& database)
{
    if (database.in_transaction())
        (void)database.execute("ROLLBACK");
}

}
