// How much resident memory `vanto --headless` gains over 100,000 live events from a loopback
// live room, once a warm-up has filled its lists and caches: a program that keeps nothing per
// event stays flat (target: under 20 MB), one that keeps each event grows with the live.
// The anchor is what the live room sent for those events, so a ratio near or above 1 says
// the program holds on to about as much as it was sent.
#include "support/live_event_soak.hpp"

#include <exception>
#include <fmt/format.h>

namespace {

constexpr int WARM_UP_EVENTS = 20'000;
constexpr int MEASURED_EVENTS = 100'000;

}

int main()
{
    // The loopback fakes and the program launch throw when the machine refuses them (ports,
    // files, fork); the benchmark then reports that instead of aborting.
    try {
        auto soak = vanto::test_support::soak_headless_program(VANTO_BINARY, WARM_UP_EVENTS, MEASURED_EVENTS);
        if (!soak) {
            fmt::print(stderr, "{}\n", soak.error());
            return 1;
        }
        fmt::print("headless_rss_growth_per_100k_events: ours {:.1f} MB, anchor {:.1f} MB (push bytes the live room "
                   "sent for those events), ratio {:.2f}\n",
            soak->rss_growth_megabytes, soak->sent_megabytes,
            soak->sent_megabytes > 0 ? soak->rss_growth_megabytes / soak->sent_megabytes : 0.0);
        return 0;
    } catch (std::exception const& error) {
        fmt::print(stderr, "the soak could not run: {}\n", error.what());
        return 1;
    }
}
