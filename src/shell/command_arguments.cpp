/*
 * Turns the JSON arguments of one command call into typed values, or into an error text naming the
 * key and the command. The public readers all go through find, which tells a bytes payload (an
 * error) from a missing key (a null pointer), and then check the JSON kind before they convert.
 * Required readers refuse a missing key, while optional ones answer an empty optional for a
 * missing key and for null alike. The object copies the command name but only refers to the
 * arguments, so that JSON must outlive it.
 */
#include "shell/command_arguments.hpp"

#include <fmt/format.h>

namespace vanto {

namespace {

constexpr std::string_view EXPECTED_TEXT = "a string";
constexpr std::string_view EXPECTED_INTEGER = "i64";
constexpr std::string_view EXPECTED_NUMBER = "f64";
constexpr std::string_view EXPECTED_BOOLEAN = "a boolean";
constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";
constexpr std::string_view EXPECTED_UPLOAD_INPUT = "struct UploadAssetInput";

// Gives only the reason. The callers pass it through error, which puts the key and the command in
// front.
std::string invalid_type(Json const& found, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string format_float(double value)
{
    auto text = fmt::format("{}", value);
    // fmt writes 2.0 as "2", which would read like an integer in the error text, so it becomes
    // "2.0". Text with a point or an exponent, such as "1.5" or "1e+20", stays as it is, and the
    // "n" keeps "nan" and "inf" from getting a fraction.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

ArgumentResult<std::int64_t> read_integer(Json const& value)
{
    if (auto integer = json_written_integer(value))
        return *integer;
    // An unsigned number that was not taken above is of the right type but has no place in an i64,
    // as with 9223372036854775808, one more than the largest. It is therefore reported as an
    // invalid value with its digits, and whatever else is left as an invalid type.
    if (value.is_number_unsigned())
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", value.get<std::uint64_t>(), EXPECTED_INTEGER));
    return std::unexpected(invalid_type(value, EXPECTED_INTEGER));
}

}

std::string describe_json_value(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
        // dump adds the quotes and escapes the text, so a quote or line break inside the string
        // cannot break up the message.
        return fmt::format("string {}", value.dump());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    // Reached only for a discarded value, the one case that leaves the switch without returning.
    return "unit value";
}

CommandArguments::CommandArguments(std::string_view command, Json const& arguments)
    : m_command(command)
    , m_arguments(arguments)
{
}

std::string CommandArguments::error(std::string_view key, std::string_view reason) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

// The key and the command appear twice in the full text: "invalid args `url` for command
// `open_external_url`: command open_external_url missing required key url".
std::string CommandArguments::missing(std::string_view key) const
{
    return error(key, fmt::format("command {} missing required key {}", m_command, key));
}

ArgumentResult<Json const*> CommandArguments::find(std::string_view key) const
{
    // Comes before the object check, because a bytes payload is not an object either and would
    // otherwise pass as a missing key. Optional readers fail here too instead of answering an
    // empty optional.
    if (m_arguments.is_binary())
        return std::unexpected(error(key,
            fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    // Arguments that are null, an array or a plain value hold no keys, so every key counts as
    // missing.
    if (!m_arguments.is_object())
        return nullptr;
    auto found = m_arguments.find(std::string(key));
    if (found == m_arguments.end())
        return nullptr;
    // Points into the caller's JSON, so nothing is copied until a reader takes the value out.
    return &*found;
}

ArgumentResult<std::string> CommandArguments::text(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found)
        return std::unexpected(missing(key));
    if (!found->is_string())
        return std::unexpected(error(key, invalid_type(*found, EXPECTED_TEXT)));
    return found->get<std::string>();
}

ArgumentResult<std::optional<std::string>> CommandArguments::optional_text(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return std::unexpected(error(key, invalid_type(*found, EXPECTED_TEXT)));
    return found->get<std::string>();
}

ArgumentResult<std::int64_t> CommandArguments::integer(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found)
        return std::unexpected(missing(key));
    auto value = read_integer(*found);
    // read_integer knows neither key nor command, so its reason is wrapped here.
    if (!value)
        return std::unexpected(error(key, value.error()));
    return *value;
}

ArgumentResult<std::optional<std::int64_t>> CommandArguments::optional_integer(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found || found->is_null())
        return std::optional<std::int64_t>();
    auto value = read_integer(*found);
    if (!value)
        return std::unexpected(error(key, value.error()));
    return *value;
}

ArgumentResult<double> CommandArguments::number(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found)
        return std::unexpected(missing(key));
    // Integers pass as well: 5 is read as 5.0.
    if (!found->is_number())
        return std::unexpected(error(key, invalid_type(*found, EXPECTED_NUMBER)));
    return found->get<double>();
}

ArgumentResult<std::optional<bool>> CommandArguments::optional_boolean(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found || found->is_null())
        return std::optional<bool>();
    if (!found->is_boolean())
        return std::unexpected(error(key, invalid_type(*found, EXPECTED_BOOLEAN)));
    return found->get<bool>();
}

ArgumentResult<std::optional<std::vector<std::string>>> CommandArguments::optional_text_list(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found || found->is_null())
        return std::optional<std::vector<std::string>>();
    if (!found->is_array())
        return std::unexpected(error(key, invalid_type(*found, EXPECTED_SEQUENCE)));
    std::vector<std::string> texts;
    texts.reserve(found->size());
    for (auto const& element : *found) {
        // One element that is not a string, null included, refuses the whole list. The error
        // describes that element, not the list, and does not give its position.
        if (!element.is_string())
            return std::unexpected(error(key, invalid_type(element, EXPECTED_TEXT)));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

ArgumentResult<Json> CommandArguments::value(std::string_view key) const
{
    auto found = TRY(find(key));
    // Only the null pointer means missing. A key that is present with JSON null goes on and is
    // returned as null.
    if (!found)
        return std::unexpected(missing(key));
    return *found;
}

ArgumentResult<std::optional<Json>> CommandArguments::optional_value(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found || found->is_null())
        return std::optional<Json>();
    return std::optional<Json>(*found);
}

ArgumentResult<overlay::UploadAssetInput> CommandArguments::upload_asset_input(std::string_view key) const
{
    auto found = TRY(find(key));
    if (!found)
        return std::unexpected(missing(key));
    // Starts out as the type error, which stays in place when the value is neither an object nor
    // an array. Otherwise one of the two branches replaces it with the record or its own error.
    Result<overlay::UploadAssetInput> input = fail_message(invalid_type(*found, EXPECTED_UPLOAD_INPUT));
    if (found->is_object())
        input = overlay::deserialize_upload_asset_input_map(*found);
    else if (found->is_array())
        input = overlay::deserialize_upload_asset_input_seq(*found);
    if (!input)
        return std::unexpected(error(key, input.error().text()));
    return std::move(*input);
}

}
