// The polling replies that the overlay server shares between requests are the bytes a fresh
// build gives: two servers over one live session, one sharing its replies and one building
// every reply afresh, must answer every polling route alike, before and after changes and
// while events arrive.
#include "fakes/overlay/stand_in_services.hpp"
#include "live_session/session_fixture.hpp"
#include "overlay_server/server.hpp"
#include "shell/wiring/live_session_services.hpp"
#include "support/raw_http.hpp"

#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

using testing::SessionHarness;

using test_support::http_exchange;

constexpr char const* POLLING_TARGETS[] = {
    "/api/tiktok/status",
    "/api/tiktok/joins",
    "/api/tiktok/joins?since=1",
    "/api/tiktok/messages",
    "/api/tiktok/messages?since=2",
    "/api/tiktok/messages?events=chat,gift",
    "/api/tiktok/messages?since=0&limit=3&offset=1",
    "/api/tiktok/events",
    "/api/tiktok/events?types=message&events=gift&messageSince=1",
    "/api/tiktok/events?types=join,message&joinSince=1&messageSince=3",
    // Read alike by their routes, or nearly: each must get its own route's reply, whichever of
    // them the sharing server kept first.
    "/api/tiktok/joins?since=1&cursor=9",
    "/api/tiktok/joins?since=01",
    "/api/tiktok/messages?since=2&page=3",
    "/api/tiktok/messages?events=chat&events=gift",
    "/api/tiktok/messages?events=chat,gift&eventType=",
    "/api/tiktok/events?types=message&events=gift&messageSince=1&since=5",
};

class PollCache : public ::testing::Test {
protected:
    PollCache()
    {
        harness.activate("budi-1");
        overlay::OverlayContext context;
        context.data_dir = harness.folder;
        context.clock = harness.clock;
        context.services = fakes::stand_in_services(
            { .data_dir = harness.folder, .now_ms = [clock = harness.clock] { return clock->unix_ms(); }, .kv = {} });
        context.services.live = wiring::live_session_services(harness.app);
        EXPECT_TRUE(context.services.live.poll_version);
        shared = std::make_unique<overlay::OverlayServer>(context, overlay::OverlayServerOptions { .port = 0 });
        EXPECT_TRUE(shared->start().has_value());
        // The same session without a version: every reply built afresh.
        context.services.live.poll_version = nullptr;
        fresh = std::make_unique<overlay::OverlayServer>(context, overlay::OverlayServerOptions { .port = 0 });
        EXPECT_TRUE(fresh->start().has_value());
    }

    std::string get(overlay::OverlayServer& server, std::string const& target)
    {
        return http_exchange(
            server.port(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, server.port()));
    }

    std::string post(std::string const& target, std::string const& body)
    {
        auto port = fresh->port();
        return http_exchange(port,
            fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", target, port,
                body.size(), body));
    }

    // Every polling route answers the same bytes from both servers, twice from the sharing
    // one (the second time from what it kept).
    void expect_same_replies(std::string const& when)
    {
        for (auto const* target : POLLING_TARGETS) {
            auto first = get(*shared, target);
            auto again = get(*shared, target);
            auto built = get(*fresh, target);
            ASSERT_TRUE(built.starts_with("HTTP/1.1 200 OK\r\n")) << when << " " << target << "\n"
                                                                  << built.substr(0, 200);
            EXPECT_EQ(first, built) << when << " " << target;
            EXPECT_EQ(again, built) << when << " " << target;
        }
    }

    SessionHarness harness;
    std::unique_ptr<overlay::OverlayServer> shared;
    std::unique_ptr<overlay::OverlayServer> fresh;
};

TEST_F(PollCache, SharedRepliesMatchFreshOnesAcrossChanges)
{
    expect_same_replies("empty session");
    for (auto const* target : { "chat-box", "gift-alert", "join-info", "like-alert", "chat-box" })
        ASSERT_TRUE(post("/api/tiktok/test", fmt::format(R"({{"target":"{}"}})", target)).starts_with("HTTP/1.1 200"));
    expect_same_replies("after five events");

    auto before = get(*shared, "/api/tiktok/messages");
    ASSERT_TRUE(post("/api/tiktok/test", R"({"target":"chat-box"})").starts_with("HTTP/1.1 200"));
    auto after = get(*shared, "/api/tiktok/messages");
    EXPECT_NE(after, before);
    expect_same_replies("after one more event");

    ASSERT_TRUE(post("/api/tiktok/highlight", R"({"seq":2})").starts_with("HTTP/1.1 200"));
    expect_same_replies("after a highlight");

    // A change to the state alone, as the session task makes it.
    harness.with_state([](TikTokState& state) { state.viewerCount = 77; });
    expect_same_replies("after a viewer count");

    ASSERT_TRUE(post("/api/tiktok/clear", "{}").starts_with("HTTP/1.1 200"));
    expect_same_replies("after a clear");
}

TEST_F(PollCache, ConcurrentPollsWhileEventsArriveNeverGoBack)
{
    std::atomic<bool> done { false };
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i)
            post("/api/tiktok/test", R"({"target":"chat-box"})");
        done = true;
    });
    std::vector<std::thread> pollers;
    std::atomic<int> regressions { 0 };
    std::atomic<int> failures { 0 };
    for (int p = 0; p < 6; ++p) {
        pollers.emplace_back([&] {
            std::int64_t last_seq = 0;
            std::size_t last_count = 0;
            while (!done) {
                auto reply = get(*shared, "/api/tiktok/messages");
                auto end = reply.find("\r\n\r\n");
                auto body = end == std::string::npos ? Result<Json>(fail_message("no body"))
                                                     : parse_json(reply.substr(end + 4));
                if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || !body) {
                    failures.fetch_add(1);
                    continue;
                }
                auto seq = (*body)["latestSeq"].get<std::int64_t>();
                auto count = (*body)["messages"].size();
                // A shared reply never shows less than one this poller already saw.
                if (seq < last_seq || count < last_count)
                    regressions.fetch_add(1);
                last_seq = seq;
                last_count = count;
            }
        });
    }
    writer.join();
    for (auto& poller : pollers)
        poller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(regressions.load(), 0);
    expect_same_replies("after the writer stopped");
    auto last = parse_json(
        get(*shared, "/api/tiktok/messages").substr(get(*shared, "/api/tiktok/messages").find("\r\n\r\n") + 4));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)["latestSeq"], 60);
    EXPECT_EQ((*last)["messages"].size(), 60u);
}

}
}
