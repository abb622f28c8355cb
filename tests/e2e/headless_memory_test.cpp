// The built program, headless, through a busy live: 100,000 chat events from the loopback
// live room after a warm-up must not grow its resident memory by 40 MB or more. A program
// that kept each event (a few KB each) would grow by hundreds.
#include "support/live_event_soak.hpp"

#include <gtest/gtest.h>

namespace vanto {
namespace {

constexpr double GROWTH_LIMIT_MEGABYTES = 40;

TEST(HeadlessMemory, AHundredThousandLiveEventsLeaveResidentMemoryNearlyFlat)
{
    auto soak = test_support::soak_headless_program(VANTO_BINARY, 20'000, 100'000);
    ASSERT_TRUE(soak) << soak.error();
    EXPECT_LT(soak->rss_growth_megabytes, GROWTH_LIMIT_MEGABYTES)
        << "resident memory " << soak->warm_rss_megabytes << " MB after the warm-up";
}

}
}
