/*
 * Checks the list of clients that called the server lately and the masking of their query strings.
 * A request is recorded under its method, path, address and user agent, and the status is worked
 * out from those records and the fixture's clock. The tests move that clock by hand, so the order
 * of recording and advancing decides idle times, rates and expiry.
 */
#include "common/text.hpp"
#include "overlay_fixture.hpp"
#include "overlay_server/runtime_clients.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

using RuntimeClients = OverlayFixture;

}

TEST_F(RuntimeClients, RecordsListsAndForgets)
{
    auto poll = request("GET", "/api/tiktok/events?sid=abc&token=secret");
    poll.headers["user-agent"] = "OBS";
    // The polls come at 0, 15000 and 30000 ms from three ports, yet count as one client because
    // the key holds the address without its port. The clock ends at 45000.
    for (int i = 0; i < 3; ++i) {
        record_runtime_client(context, poll, "127.0.0.1", "127.0.0.1:" + std::to_string(50000 + i), "127.0.0.1:18991");
        clock->advance(std::chrono::milliseconds(15000));
    }
    // Neither this path nor the favicon is recorded, so the poller and /overlays make the count of
    // 2.
    record_runtime_client(
        context, request("GET", "/api/runtime/clients"), "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");
    record_runtime_client(context, request("GET", "/favicon.ico"), "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");
    record_runtime_client(context, request("GET", "/overlays"), "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");

    auto status = runtime_clients_status(context).value();
    EXPECT_EQ(status["clientCount"], 2);
    EXPECT_EQ(status["ttlMs"], 30000);
    auto const& newest = status["clients"][0];
    EXPECT_EQ(newest["route"], "/overlays");
    EXPECT_EQ(newest["userAgent"], "unknown");
    // A single request spans no time, so the span counts as 1 ms: 1 * 60000 / 1.
    EXPECT_EQ(to_compact_json(newest["requestRatePerMinute"]), "60000.0");
    auto const& poller = status["clients"][1];
    EXPECT_EQ(poller["requestCount"], 3);
    EXPECT_EQ(poller["query"], "sid=abc&token=***");
    EXPECT_EQ(poller["remoteAddr"], "127.0.0.1:50002");
    EXPECT_EQ(poller["idleMs"], 15000);
    // The span runs from the first request to the last, without the idle time: 3 * 60000 / 30000 =
    // 6.0.
    EXPECT_EQ(to_compact_json(poller["requestRatePerMinute"]), "6.0");

    // Exactly 30,000 ms idle is still listed; one more millisecond is not.
    clock->advance(std::chrono::milliseconds(15000));
    EXPECT_EQ(runtime_clients_status(context).value()["clientCount"], 2);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(runtime_clients_status(context).value()["clientCount"], 1);
}

TEST_F(RuntimeClients, RegistryIsBounded)
{
    // All requests fall within about a second, far below the 30000 ms limit, so entries leave by
    // number and not by age, oldest first. The name agent-1004 below is the last one only while
    // the maximum is 1000.
    for (std::size_t i = 0; i < MAX_RUNTIME_CLIENTS + 5; ++i) {
        auto r = request("GET", "/api/state");
        r.headers["user-agent"] = "agent-" + std::to_string(i);
        record_runtime_client(context, r, "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");
        clock->advance(std::chrono::milliseconds(1));
    }
    auto registry = own.runtime_clients.lock().value();
    EXPECT_EQ(registry->size(), MAX_RUNTIME_CLIENTS);
    EXPECT_EQ(registry->count("GET|/api/state|127.0.0.1|agent-0"), 0u);
    EXPECT_EQ(registry->count("GET|/api/state|127.0.0.1|agent-1004"), 1u);
}

TEST(RuntimeClientText, RedactsSecretsAndCuts)
{
    EXPECT_EQ(redact_query("sid=abc&token=xyz&name=a%20b"), "sid=abc&token=***&name=a b");
    EXPECT_EQ(redact_query("apiKey=123"), "apiKey=***");
    // An empty value has nothing to mask, and its equals sign is dropped.
    EXPECT_EQ(redact_query("token=&flag"), "token&flag");
    // Names are matched without case, and a part of the name is enough, as in LICENSE_id.
    EXPECT_EQ(redact_query("Authorization=x&LICENSE_id=y"), "Authorization=***&LICENSE_id=***");

    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += (i ? "&" : "") + std::string("p") + std::to_string(i);
    // The first 24 parameters, p0 to p23, are kept.
    EXPECT_EQ(redact_query(thirty), thirty.substr(0, thirty.find("&p24")));

    auto long_value = redact_query("v=" + std::string(100, 'x'));
    EXPECT_EQ(long_value, "v=" + std::string(80, 'x') + "\xE2\x80\xA6");

    std::string wide;
    for (int i = 0; i < 5; ++i)
        wide += (i ? "&" : "") + std::string("k") + std::to_string(i) + "=" + std::string(60, 'y');
    auto cut = redact_query(wide);
    // The whole text has 5 * 63 + 4 = 319 characters. It is cut to 180 plus the ellipsis, which is
    // one character but three bytes.
    EXPECT_EQ(count_chars(cut), 181u);
    EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
}
