#include "common/app_error.hpp"

#include <gtest/gtest.h>

using namespace vanto;

TEST(AppError, DisplayTextIsThePayloadWithoutPrefix)
{
    EXPECT_EQ(AppError::message("abc").text(), "abc");
    EXPECT_EQ(AppError::crypto().text(), "encryption failed");
    EXPECT_EQ(AppError::io_from_errno(2).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(AppError::message("abc").debug(), "Message(\"abc\")");
    EXPECT_EQ(AppError::crypto().debug(), "Crypto");
}

namespace {
Result<int> parse_positive(int value)
{
    if (value <= 0)
        return fail_message("not positive");
    return value;
}

Result<int> doubled(int value)
{
    int checked = TRY(parse_positive(value));
    return checked * 2;
}
}

TEST(AppError, TryReturnsTheErrorOrYieldsTheValue)
{
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error().text(), "not positive");
}
