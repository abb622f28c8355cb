#include "common/app_error.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vanto;

TEST(AppError, DisplayTextIsThePayloadWithoutPrefix)
{
    EXPECT_EQ(AppError::message("abc").text(), "abc");
    EXPECT_EQ(AppError::crypto().text(), "encryption failed");
    EXPECT_EQ(AppError::io_from_errno(2).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(AppError::message("abc").debug(), "Message(\"abc\")");
    EXPECT_EQ(AppError::crypto().debug(), "Crypto");
}

TEST(AppError, ErrnoTextIsTheSystemTextOfKnownAndUnknownNumbers)
{
    // An unknown number is the case where the text is formatted into the caller's buffer.
    struct Case {
        int number;
        char const* text;
    };
    for (auto const& [number, text] : std::vector<Case> {
             { ENOENT, "No such file or directory" },
             { EADDRINUSE, "Address already in use" },
             { 99999, "Unknown error 99999" },
             { -5, "Unknown error -5" },
         }) {
        EXPECT_EQ(errno_text(number), text) << number;
    }
    EXPECT_EQ(AppError::io_from_errno(99999).text(), "Unknown error 99999 (os error 99999)");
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

// Branches look at the reason, which the display text does not carry: the same text with
// another reason is another failure.
TEST(AppError, TheReasonIsSetWhereTheErrorIsMadeAndIsNotTheText)
{
    auto locked = AppError::message("Database lock failed.", AppError::Reason::LockFailed);
    EXPECT_TRUE(locked.is(AppError::Reason::LockFailed));
    EXPECT_EQ(locked.text(), "Database lock failed.");
    EXPECT_TRUE(AppError::message("Database lock failed.").is(AppError::Reason::Unspecified));
    EXPECT_NE(locked, AppError::message("Database lock failed."));
    Result<int> failed = fail_message("Runtime API overlay package tidak kompatibel.", AppError::Reason::Incompatible);
    EXPECT_EQ(failed.error().reason(), AppError::Reason::Incompatible);
}

TEST(AppError, AFailedWriteTheCallerGoesOnWithoutIsLogged)
{
    std::vector<std::string> logged;
    auto log = [&](std::string const& line) { logged.push_back(line); };
    log_if_failed(Result<void> {}, "storing the cache entry", log);
    log_if_failed(Result<int> { 3 }, "counting", log);
    log_if_failed(Result<void> { fail(AppError::sql("disk I/O error")) }, "storing the cache entry", log);
    EXPECT_EQ(logged, std::vector<std::string> { "storing the cache entry failed: disk I/O error" });
}
