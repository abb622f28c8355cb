#include "live_client/connection.hpp"

#include <gtest/gtest.h>

namespace vanto::live {
namespace {

TEST(Connection, BackoffDoublesUpTo30AndBlockedWaitsTwo)
{
    std::uint64_t const expected[] = { 2, 4, 8, 16, 30, 30, 30 };
    for (std::uint32_t attempt = 1; attempt <= 7; ++attempt)
        EXPECT_EQ(backoff_seconds(attempt, false), expected[attempt - 1]);
    EXPECT_EQ(backoff_seconds(4'000'000'000u, false), 30u);
    EXPECT_EQ(backoff_seconds(6, true), 2u);
}

}
}
