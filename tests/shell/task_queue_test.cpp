#include "shell/commands.hpp"
#include "shell/task_queue.hpp"
#include "shell_fixture.hpp"
#include "support/thread_refusal.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct NotAStandardException {
    int code = 0;
};

// Whatever a task throws reaches the poster's handler with its type, and the worker goes on
// with the next task.
TEST(TaskQueue, ThrownTasksReachTheirHandlerAndTheWorkerGoesOn)
{
    struct Case {
        char const* name;
        std::function<void()> task;
        char const* type;
    };
    std::vector<Case> const cases {
        { "standard", [] { throw std::runtime_error("token=hidden"); }, "std::runtime_error" },
        { "derived from a standard one", [] { throw std::out_of_range("index"); }, "std::out_of_range" },
        { "an integer", [] { throw 42; }, "int" },
        { "a type of our own", [] { throw NotAStandardException { 7 }; },
            "(anonymous namespace)::NotAStandardException" },
    };
    // One worker, so that the task after a failed one runs on the same thread.
    TaskQueue queue(1);
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        std::promise<std::string> failure;
        queue.post(row.task, [&](std::exception_ptr error) { failure.set_value(thrown_type_name(error)); });
        std::promise<void> next;
        queue.post([&] { next.set_value(); }, [](std::exception_ptr) { ADD_FAILURE() << "the next task failed"; });
        auto reported = failure.get_future();
        ASSERT_EQ(reported.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(reported.get(), row.type);
        EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // A handler that throws itself does not end the worker either.
    queue.post([] { throw 1; }, [](std::exception_ptr) { throw std::logic_error("handler"); });
    std::promise<void> after;
    queue.post([&] { after.set_value(); }, {});
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Stopping lets the running task finish, drops the ones still waiting and every later post,
// and returns only once the workers have ended.
TEST(TaskQueue, StoppingFinishesTheRunningTaskAndDropsTheRest)
{
    TaskQueue queue(1);
    std::promise<void> running;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first_done = false;
    std::atomic<int> later_runs = 0;
    queue.post(
        [&] {
            running.set_value();
            released.wait();
            first_done = true;
        },
        {});
    queue.post([&] { ++later_runs; }, {});
    running.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { queue.stop(); });
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(first_done);
    queue.post([&] { ++later_runs; }, {});
    queue.drain();
    EXPECT_EQ(later_runs.load(), 0);
}

std::string read_file(fs::path const& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A queue whose later worker the system refuses ends its construction with the refusal, the
// workers it had started woken from their wait for work and joined, instead of waiting for them
// for ever. Each run is a child process whose threads past the first `allowed` are refused.
TEST(TaskQueue, AWorkerRefusedEndsTheQueueWithoutWaitingForTheOthers)
{
    if (!test_support::can_refuse_threads())
        GTEST_SKIP() << "needs root, to run a child as a user of its own under a process limit";
    for (unsigned allowed : { 0U, 1U, 3U }) {
        SCOPED_TRACE(fmt::format("{} workers allowed", allowed));
        auto run = test_support::run_with_threads_refused_after(allowed, [] {
            try {
                TaskQueue queue(4);
            } catch (std::system_error const& error) {
                return error.code() == std::errc::resource_unavailable_try_again ? 0 : 2;
            }
            return 1;
        });
        ASSERT_TRUE(run.ended) << "the queue's construction hung";
        EXPECT_EQ(run.exit_code, 0);
    }
}

// A command's work that throws on either queue answers the page with the fixed failure text
// (never the exception's words) and leaves a log line naming the command and the thrown type.
TEST(CommandWork, ThrownWorkAnswersTheCallAndIsLogged)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    auto& app = harness.app;
    struct Case {
        char const* command;
        TaskQueue* queue;
    };
    Case const cases[] = {
        { "sync_remote_config", &app->async_queue() },
        { "get_live_stats", &app->body_queue() },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.command);
        std::promise<CommandReply> reply;
        CommandResponder responder([&](CommandReply answer) { reply.set_value(std::move(answer)); });
        post_command_work(
            app, *row.queue, row.command, responder, [] { throw std::runtime_error("password=hunter2"); });
        auto answered = reply.get_future();
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto answer = answered.get();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), fmt::format("Command {} failed", row.command));
        EXPECT_EQ(answer.error(), command_failed_text(row.command));
    }
    auto log = read_file(harness.data_dir() / "overlay-server.log");
    EXPECT_NE(log.find("command sync_remote_config failed: std::runtime_error thrown"), std::string::npos) << log;
    EXPECT_NE(log.find("command get_live_stats failed: std::runtime_error thrown"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;

    // The queues still serve the commands that follow.
    auto stats = harness.shell->invoke_command("main", "get_live_stats", Json::object());
    EXPECT_TRUE(stats.has_value()) << stats.error();
}

}
