#include "live_client/blocking_work.hpp"
#include "live_client/detail/asio.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vanto::live;

namespace {

using Work = std::function<LiveResult<std::string>(std::atomic<bool> const&)>;

// Work on the blocking pool that throws answers the coroutine waiting on it with an error that
// names the thrown type (never its text), and the pool's threads go on with the next work.
TEST(BlockingWork, ThrownWorkAnswersItsCallerWithAnErrorAndThePoolGoesOn)
{
    struct Case {
        char const* name;
        Work work;
        LiveResult<std::string> answer;
    };
    std::vector<Case> const cases {
        { "a standard exception",
            [](std::atomic<bool> const&) -> LiveResult<std::string> { throw std::runtime_error("cookie=secret"); },
            fail_live(LiveClientError::io("blocking work failed: std::runtime_error thrown")) },
        { "an integer", [](std::atomic<bool> const&) -> LiveResult<std::string> { throw 42; },
            fail_live(LiveClientError::io("blocking work failed: int thrown")) },
        // More throws than the pool has threads: every one of them survived its throw.
        { "another standard exception",
            [](std::atomic<bool> const&) -> LiveResult<std::string> { throw std::out_of_range("index"); },
            fail_live(LiveClientError::io("blocking work failed: std::out_of_range thrown")) },
        { "work that answers", [](std::atomic<bool> const&) -> LiveResult<std::string> { return "room 7"; }, "room 7" },
    };
    asio::io_context runtime;
    std::vector<LiveResult<std::string>> answers;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            for (auto const& row : cases) {
                // Named first: g++ 12 mishandles temporaries inside a co_await expression.
                auto running = detail::run_blocking(row.work);
                answers.push_back(co_await std::move(running));
            }
        },
        asio::detached);
    runtime.run_for(std::chrono::seconds(30));
    finish_blocking_work(runtime);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_EQ(answers[index], cases[index].answer);
    }
}

}
