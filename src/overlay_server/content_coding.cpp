/*
 * Decides from an Accept-Encoding value whether a Brotli body may be sent. The list is cut at
 * commas and each element at semicolons, and a weight is reduced to above zero, zero or malformed.
 * Codings are not ranked against each other, so the size of a weight above zero plays no part.
 */
#include "overlay_server/content_coding.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <optional>

namespace vanto::overlay {

namespace {

// A qvalue is "0" or "1", with up to three decimals ("1" only with zeros). Whether it is
// above zero; none when it is not one.
std::optional<bool> weight_above_zero(std::string_view value)
{
    if (value.empty() || (value[0] != '0' && value[0] != '1'))
        return std::nullopt;
    auto decimals = value.substr(1);
    if (!decimals.empty()) {
        // The four characters include the point, so "0.125" passes and "0.1250" does not; a bare
        // "0." passes too and counts as zero.
        if (decimals[0] != '.' || decimals.size() > 4)
            return std::nullopt;
        decimals.remove_prefix(1);
    }
    if (!std::ranges::all_of(decimals, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool any_decimal = std::ranges::any_of(decimals, [](char c) { return c != '0'; });
    if (value[0] == '1')
        return any_decimal ? std::nullopt : std::optional(true);
    return any_decimal;
}

// The weight of one element ("br;q=0.5"): one when it names none, none when it is not one.
std::optional<bool> element_weight(std::string_view parameters)
{
    std::optional<bool> weight = true;
    while (!parameters.empty()) {
        auto end = parameters.find(';');
        auto parameter = trim_white_space(parameters.substr(0, end));
        parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        auto equals = parameter.find('=');
        // A parameter without "=", even a bare "q", leaves the weight as it was.
        if (equals == std::string_view::npos)
            continue;
        // The last q decides, so "q=0;q=1" ends above zero and "q=1;q=x" ends malformed.
        if (equals_ignoring_ascii_case(trim_white_space(parameter.substr(0, equals)), "q"))
            weight = weight_above_zero(trim_white_space(parameter.substr(equals + 1)));
    }
    return weight;
}

}

bool accepts_brotli(std::string_view accept_encoding)
{
    std::optional<bool> brotli;
    std::optional<bool> any;
    while (!accept_encoding.empty()) {
        auto end = accept_encoding.find(',');
        auto element = accept_encoding.substr(0, end);
        accept_encoding = end == std::string_view::npos ? std::string_view() : accept_encoding.substr(end + 1);
        auto semicolon = element.find(';');
        auto coding = trim_white_space(element.substr(0, semicolon));
        auto parameters = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
        auto weight = element_weight(parameters).value_or(false);
        // Repeated names are joined by or: "br;q=0, br" accepts in either order.
        if (equals_ignoring_ascii_case(coding, "br"))
            brotli = brotli.value_or(false) || weight;
        else if (coding == "*")
            any = any.value_or(false) || weight;
    }
    // Unset differs from false here: "br;q=0, *" leaves brotli false, so the star is not
    // consulted.
    return brotli.value_or(any.value_or(false));
}

}
