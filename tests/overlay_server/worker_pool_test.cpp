#include "overlay_server/worker_pool.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vanto::overlay;

// A job that throws is a fault in the job: the pool logs what was thrown (its type, never
// its text) and its thread goes on with the next job.
TEST(WorkerPool, AThrowingJobIsLoggedAndTheThreadGoesOn)
{
    std::mutex mutex;
    std::vector<std::string> logged;
    WorkerPool::Options options;
    options.kept_threads = 1;
    options.log = [&](std::string const& line) {
        std::lock_guard lock(mutex);
        logged.push_back(line);
    };
    WorkerPool pool(options);
    pool.set_limit(1);
    pool.post([] { throw std::runtime_error("token=hidden"); });
    pool.post([] { throw 42; });
    std::promise<void> after;
    pool.post([&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(logged,
        (std::vector<std::string> {
            "overlay worker job failed: std::runtime_error thrown", "overlay worker job failed: int thrown" }));
}
