#include "song_requests/youtube_request_gate.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace vanto::song_requests {
namespace {

using namespace std::chrono_literals;

// A resolution that waits until the test lets it go, then answers or throws.
struct HeldResolution {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> entered = 0;
    bool throws = false;

    YoutubeRequestGate::Steps steps(std::function<void(std::string const&)> log = {})
    {
        return { [] { return std::optional<Json>(); },
            [this]() -> Result<Json> {
                ++entered;
                released.wait();
                if (throws)
                    throw std::runtime_error("yt-dlp output it choked on");
                return Json { { "title", "lagu" } };
            },
            [](Json track) -> Result<Json> {
                return Json { { "queued", track["title"] } };
            },
            std::move(log) };
    }
};

// An addition that needs no wait: admitted, it answers at once; refused, it answers nothing.
bool admitted(YoutubeRequestGate& gate, std::string const& addition)
{
    YoutubeRequestGate::Steps instant { [] {
                                           return std::optional<Json>(Json { { "title", "cached" } });
                                       },
        {}, [](Json track) -> Result<Json> { return track; }, {} };
    return gate.add({ "probe", addition }, instant).has_value();
}

// The probes above take a count for a moment, so a caller that arrives just then is refused:
// one that must be held tries again until it is admitted.
std::optional<Result<Json>> add_until_admitted(
    YoutubeRequestGate& gate, YoutubeRequestGate::Keys const& keys, YoutubeRequestGate::Steps const& steps)
{
    for (;;) {
        if (auto answer = gate.add(keys, steps))
            return answer;
        std::this_thread::sleep_for(1ms);
    }
}

void wait_until(std::function<bool()> const& done)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
}

// The addition's owner ends by exception (its log throws on top of its resolution), so those
// sharing its result get no answer from it: every caller is released all the same, and the
// keys it held leave the tables, so the gate takes as many new callers as before.
TEST(YoutubeRequestGate, AnAdditionEndedByExceptionLeavesNoCallerCountedAndNoKeyTaken)
{
    YoutubeRequestGate gate({ .resolutions = 2, .requests = 2 });
    YoutubeRequestGate::Keys keys { "video-1", "video-1|ani|main" };
    HeldResolution failing;
    failing.throws = true;
    auto throwing_log = [](std::string const&) { throw std::runtime_error("log is gone"); };

    std::atomic<bool> owner_threw = false;
    std::thread owner([&] {
        try {
            (void)gate.add(keys, failing.steps(throwing_log));
        } catch (std::runtime_error const&) {
            owner_threw = true;
        }
    });
    wait_until([&] { return failing.entered == 1; });
    std::optional<Result<Json>> shared_answer;
    std::thread sharer([&] { shared_answer = add_until_admitted(gate, keys, failing.steps()); });
    // Both are held once a third caller is refused.
    wait_until([&] { return !admitted(gate, "probe|budi"); });
    failing.go.set_value();
    owner.join();
    sharer.join();
    EXPECT_TRUE(owner_threw.load());
    ASSERT_TRUE(shared_answer.has_value());
    ASSERT_FALSE(shared_answer->has_value());
    EXPECT_EQ(shared_answer->error().text(), "YouTube request failed.");

    // Two new callers on the same keys are admitted and resolve afresh; a third is refused.
    HeldResolution working;
    std::optional<Result<Json>> first;
    std::optional<Result<Json>> second;
    std::thread first_caller([&] { first = gate.add(keys, working.steps()); });
    wait_until([&] { return working.entered == 1; });
    std::thread second_caller([&] {
        second = add_until_admitted(gate, { "video-1", "video-1|budi|main" }, working.steps());
    });
    wait_until([&] { return !admitted(gate, "probe|cici"); });
    working.go.set_value();
    first_caller.join();
    second_caller.join();
    ASSERT_TRUE(first && second && first->has_value() && second->has_value());
    EXPECT_EQ(**first, (Json { { "queued", "lagu" } }));
    EXPECT_EQ(**second, (Json { { "queued", "lagu" } }));
    EXPECT_EQ(working.entered.load(), 1);
}

}
}
