/*
 * Checks that a stop request cuts short a GET already in progress and that the same client refuses
 * the next one. The request runs on the test's own thread against a silent loopback server, while
 * a second thread waits for the connection and then requests the stop through the token given in
 * the options. The server's connection count tells the second thread when to act and the test how
 * often the client connected.
 */
#include "fakes/loopback_server.hpp"
#include "platform/http_client.hpp"
#include "support/scoped_env.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stop_token>
#include <thread>

namespace vanto {
namespace {

using namespace std::chrono_literals;

// A request waiting on a host that accepts and never answers ends as soon as its stop is
// requested, long before its own time-outs; and once stopped, a client sends nothing more.
TEST(HttpClientStop, EndsAWaitingRequestAtOnceAndSendsNothingAfter)
{
    test_support::ScopedEnv no_proxy { "NO_PROXY", "127.0.0.1" };
    test_support::ScopedEnv lower_no_proxy { "no_proxy", "127.0.0.1" };
    fakes::LoopbackServer silent(fakes::UseTls::No, nullptr, [](fakes::FakeStream& stream, std::size_t) {
        while (stream.fill()) { }
    });
    std::stop_source stop;
    HttpClientOptions options;
    options.connect_timeout = 60s;
    options.total_timeout = 60s;
    options.stop = stop.get_token();
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto const url = fmt::format("http://127.0.0.1:{}/catalog", silent.port());

    std::thread stopper([&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (silent.connection_count() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto const started = std::chrono::steady_clock::now();
    auto const waited = client->get(url);
    // Joined before the fatal assertions below, because an early return past a joinable
    // std::thread would end the whole program.
    stopper.join();
    // Far below the 60 s time-outs, so a request that merely timed out cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().is(AppError::Reason::Stopped)) << waited.error().text();
    EXPECT_EQ(silent.connection_count(), 1u);

    auto const after = client->get(url);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is(AppError::Reason::Stopped)) << after.error().text();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(silent.connection_count(), 1u) << "a stopped client connected again";
}

}
}
