/*
 * Checks that parse_port_number takes plain ASCII digits with a value from 0 to 65535, and which
 * error it gives for anything else.
 */
#include "common/port_number.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace vanto;

// The port reader every settings and URL parser shares.
TEST(PortNumber, DecimalDigitsUpTo65535Only)
{
    // Exactly one of port and error is set in each row.
    struct Case {
        char const* text;
        std::optional<std::uint16_t> port;
        std::optional<PortNumberError> error;
    };
    // Leading zeros are allowed and port 0 is valid. A wrong character outranks size: "99999x" is
    // NotDigits although its digits already exceed 65535. The twenty nines would overflow 64 bits
    // and still have to come out as TooLarge.
    for (auto const& [text, port, error] : std::vector<Case> {
             { "0", 0, std::nullopt },
             { "18991", 18991, std::nullopt },
             { "65535", 65535, std::nullopt },
             { "0080", 80, std::nullopt },
             { "65536", std::nullopt, PortNumberError::TooLarge },
             { "99999999999999999999", std::nullopt, PortNumberError::TooLarge },
             { "", std::nullopt, PortNumberError::Empty },
             { "+80", std::nullopt, PortNumberError::NotDigits },
             { "-1", std::nullopt, PortNumberError::NotDigits },
             { " 80", std::nullopt, PortNumberError::NotDigits },
             { "80 ", std::nullopt, PortNumberError::NotDigits },
             { "99999x", std::nullopt, PortNumberError::NotDigits },
             { "0x50", std::nullopt, PortNumberError::NotDigits },
             { "\xd9\xa8\xd9\xa0", std::nullopt, PortNumberError::NotDigits },
         }) {
        auto parsed = parse_port_number(text);
        EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, port) << text;
        EXPECT_EQ(parsed ? std::nullopt : std::optional(parsed.error()), error) << text;
    }
}
