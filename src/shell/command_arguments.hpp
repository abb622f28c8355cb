#pragma once

#include "common/json.hpp"
#include "overlay_server/uploads.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// A value read from a command's arguments, or the argument error text the page receives.
template<class T> using ArgumentResult = Expected<T, std::string>;

// Reads the named arguments of one command call by their kinds. Every error reads
// "invalid args `{key}` for command `{name}`: " followed by the reason: a missing required
// key, the value found and the kind expected, or a bytes payload instead of an object.
class CommandArguments {
public:
    CommandArguments(std::string_view command, Json const& arguments);

    ArgumentResult<std::string> text(std::string_view key) const;
    ArgumentResult<std::optional<std::string>> optional_text(std::string_view key) const;
    // A JSON integer within the signed 64-bit range; fractions and exponents are refused.
    ArgumentResult<std::int64_t> integer(std::string_view key) const;
    ArgumentResult<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
    // Any JSON number, as a 64-bit float.
    ArgumentResult<double> number(std::string_view key) const;
    ArgumentResult<std::optional<bool>> optional_boolean(std::string_view key) const;
    ArgumentResult<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
    // Any JSON value, null included; only a missing key is refused.
    ArgumentResult<Json> value(std::string_view key) const;
    // Any JSON value; missing and null are absent.
    ArgumentResult<std::optional<Json>> optional_value(std::string_view key) const;
    // The record as an object with snake_case keys or as an array of its five values.
    ArgumentResult<overlay::UploadAssetInput> upload_asset_input(std::string_view key) const;

private:
    std::string error(std::string_view key, std::string_view reason) const;
    std::string missing(std::string_view key) const;
    // The value of the key; null pointer when missing. Fails for a bytes payload.
    ArgumentResult<Json const*> find(std::string_view key) const;

    std::string m_command;
    Json const& m_arguments;
};

// How the JSON reader names a value it found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(Json const& value);

}
