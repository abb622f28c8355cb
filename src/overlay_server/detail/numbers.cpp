/*
 * Turns text into 64-bit integers, or into nothing when any part of it does not fit the form. Both
 * parsers strip at most one sign and leave the rest to the same digits-only check, so "+", "+-5"
 * and " 5" all fail.
 */
#include "overlay_server/detail/numbers.hpp"

#include <charconv>
#include <limits>

namespace vanto::overlay::detail {

namespace {

// Decimal digits only, no sign, within 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value past 64 bits, such as 18446744073709551616, comes back as an error rather than
    // wrapped.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return digits_value(text);
}

std::optional<std::int64_t> parse_i64(std::string_view text)
{
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto magnitude = digits_value(text);
    if (!magnitude)
        return std::nullopt;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative)
        return *magnitude <= largest ? std::optional(static_cast<std::int64_t>(*magnitude)) : std::nullopt;
    // Negative numbers reach one further than positive ones: 9223372036854775808 is accepted here
    // but refused without the minus. For "-5", 0 - 5 wraps to 2^64 - 5, which the cast turns into
    // -5.
    if (*magnitude > largest + 1)
        return std::nullopt;
    // The one value whose magnitude has no positive int64: negate in unsigned arithmetic.
    return static_cast<std::int64_t>(0 - *magnitude);
}

}
