#include "common/app_error.hpp"
#include "common/json.hpp"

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

namespace {

// One table for every value and error type: `value` and `other_value` differ, `error` and
// `other_error` differ, and `error` reads like `value` where the types allow, so that a
// value never passes for an error that looks the same.
template<class T, class E> void expect_compares_as_value_or_error(T value, T other_value, E error, E other_error)
{
    using Checked = Expected<T, E>;
    struct Case {
        char const* name;
        Checked left;
        Checked right;
        bool equal;
    };
    Case const cases[] = {
        { "equal values", Checked(value), Checked(value), true },
        { "different values", Checked(value), Checked(other_value), false },
        { "equal errors", Checked(std::unexpected(error)), Checked(std::unexpected(error)), true },
        { "different errors", Checked(std::unexpected(error)), Checked(std::unexpected(other_error)), false },
        { "a value and an error", Checked(value), Checked(std::unexpected(error)), false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.left == row.right, row.equal);
        EXPECT_EQ(row.right == row.left, row.equal);
        EXPECT_EQ(row.left != row.right, !row.equal);
    }
    // A plain value on the other side still compares with the value the result holds.
    EXPECT_TRUE(Checked(value) == value);
    EXPECT_FALSE(Checked(value) == other_value);
    EXPECT_FALSE(Checked(std::unexpected(error)) == value);
}

}

TEST(Expected, EqualWhenBothHoldEqualValuesOrBothEqualErrors)
{
    expect_compares_as_value_or_error<int, std::string>(1, 2, "1", "2");
    expect_compares_as_value_or_error<std::string, std::string>("same", "other", "same", "other");
    // Json converts from anything, the other result included.
    expect_compares_as_value_or_error<Json, std::string>(Json { { "ok", true } }, Json("same"), "same", "other");
    expect_compares_as_value_or_error<std::string, AppError>(
        "Database lock failed.", "other", AppError::message("Database lock failed."), AppError::crypto());

    Result<void> const done;
    EXPECT_TRUE(done == Result<void>());
    EXPECT_FALSE(done == Result<void>(fail_message("")));
    EXPECT_TRUE(Result<void>(fail_message("x")) == Result<void>(fail_message("x")));
    EXPECT_FALSE(Result<void>(fail_message("x")) == Result<void>(fail_message("y")));
}
