// YouTube additions against a yt-dlp that takes its time, through the real overlay server:
// they may not take the connections that overlays and the dashboard need, identical ones share
// one run, and whatever is past the bound is told so at once.

#include "song_requests/youtube_routes_fixture.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace vanto::song_requests {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr int SLEEP_SECONDS = 2;

class YoutubeCapacity : public YoutubeRoutesFixture {
protected:
    std::filesystem::path log = root.path() / "argv.log";
    std::filesystem::path metadata = root.path() / "metadata";
    ScopedEnv path_env { "PATH", (root.path() / "bin").string() };
    std::optional<ScopedEnv> configured_env;

    void SetUp() override
    {
        std::filesystem::create_directories(root.path() / "bin");
        // Every run, the metadata run and the download alike, sleeps first.
        // The metadata of each link names a video of its own, so that downloads in parallel
        // write files of their own.
        auto const path = install_fake_ytdlp(root.path(), "slow-ytdlp",
            "FAKE_LOG='" + log.string() + "'\nFAKE_STDOUT_DIR='" + metadata.string()
                + "'\nFAKE_BYTES=2000\nFAKE_SLEEP=" + std::to_string(SLEEP_SECONDS) + "\n");
        configured_env.emplace("VANTO_YTDLP_PATH", path.string());
        std::filesystem::create_directories(metadata);
        for (std::string const id : { "abc", "one", "ONE", "two", "three", "four" })
            write_text(metadata / id,
                Json { { "id", id }, { "title", "Lagu " + id }, { "uploader", "Band" }, { "duration", 200 } }.dump());
        write_text(metadata / "ytsearch8:gedung tua",
            Json { { "entries", Json::array({ Json { { "id", "tua" }, { "title", "Gedung Tua" } } }) } }.dump());
        start();
    }

    std::size_t runs() { return std::filesystem::exists(log) ? logged_runs(log).size() : 0; }

    struct Answer {
        test_support::HttpReply reply;
        Clock::duration took {};
    };

    // Posts every body at once, each on a connection of its own, and answers the replies in
    // the bodies' order. `sent` counts the requests that have gone out.
    std::vector<Answer> post_at_once(std::string const& target, std::vector<Json> const& bodies, std::atomic<int>& sent)
    {
        std::vector<Answer> answers(bodies.size());
        std::vector<std::thread> threads;
        for (std::size_t index = 0; index < bodies.size(); ++index) {
            threads.emplace_back([&, index] {
                auto const text = bodies[index].dump();
                auto const request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                    + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size())
                    + "\r\n\r\n" + text;
                auto const started = Clock::now();
                int const fd = test_support::connect_to(port);
                test_support::send_text(fd, request);
                ++sent;
                auto const response = test_support::read_until_closed(fd, std::chrono::seconds(30));
                ::close(fd);
                answers[index].took = Clock::now() - started;
                if (auto parsed = test_support::parse_http_reply(response))
                    answers[index].reply = *parsed;
            });
        }
        for (auto& thread : threads)
            thread.join();
        return answers;
    }

    // GETs the paths over and over until `done`, and answers every status that came back.
    std::vector<int> probe_until(std::atomic<bool> const& done, std::vector<std::string> const& paths)
    {
        std::vector<int> statuses;
        while (!done) {
            for (auto const& path : paths) {
                auto reply = test_support::parse_http_reply(test_support::http_get(port, path));
                statuses.push_back(reply ? reply->status : 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return statuses;
    }
};

bool is_busy_refusal(test_support::HttpReply const& reply)
{
    auto body = Json::parse(reply.body, nullptr, false);
    return reply.status == 503 && body.is_object() && body.value("error", "") == "youtube-busy"
        && body.value("ok", true) == false && !body.value("message", "").empty();
}

// The server's own connection limit may turn away the few connections of the burst past it
// before any addition is refused; those are not the YouTube gate's answers.
bool is_server_refusal(test_support::HttpReply const& reply)
{
    return reply.status == 0 || (reply.status == 503 && reply.body.find("overlay-server-busy") != std::string::npos);
}

TEST_F(YoutubeCapacity, FiftyAddsWithASlowYtdlpLeaveOverlaysAnsweredAndShareOneRun)
{
    constexpr int ADDS = 50;
    std::atomic<int> sent { 0 };
    std::atomic<bool> done { false };
    std::vector<int> statuses;
    // Probes while the admitted additions wait on yt-dlp, from a moment after the burst, which
    // is far shorter than yt-dlp's sleep: the refusals have had time to close their connections.
    std::thread prober([&] {
        while (sent < ADDS)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        statuses = probe_until(done, { "/api/tiktok/status", "/overlay/chat" });
    });
    std::vector<Json> const bodies(ADDS, Json { { "url", "https://youtu.be/abc" }, { "requestedBy", "Rina" } });
    auto const answers = post_at_once("/api/youtube/queue", bodies, sent);
    done = true;
    prober.join();

    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(std::ranges::count(statuses, 200), static_cast<long>(statuses.size()))
        << "other routes went unanswered while yt-dlp ran";

    std::string track_id;
    int added = 0;
    int server_refused = 0;
    for (auto const& answer : answers) {
        if (answer.reply.status == 200) {
            auto const body = Json::parse(answer.reply.body);
            EXPECT_EQ(body["ok"], true);
            // One addition, shared: every admitted caller gets the same entry.
            if (track_id.empty())
                track_id = body["track"]["id"].get<std::string>();
            EXPECT_EQ(body["track"]["id"], track_id);
            ++added;
            continue;
        }
        EXPECT_LT(answer.took, std::chrono::seconds(SLEEP_SECONDS)) << "a refusal waited for yt-dlp";
        if (is_server_refusal(answer.reply)) {
            ++server_refused;
            continue;
        }
        EXPECT_TRUE(is_busy_refusal(answer.reply)) << answer.reply.head << "\n" << answer.reply.body;
    }
    EXPECT_GE(added, 1);
    EXPECT_LE(added, 8) << "more callers held than the gate admits";
    EXPECT_LE(server_refused, ADDS - static_cast<int>(overlay::OverlayServerOptions {}.handler_slots));
    EXPECT_EQ(runs(), 2u) << "one metadata run and one download, shared by every caller";

    auto const state = queue_state();
    EXPECT_EQ(state["current"]["id"], track_id);
    EXPECT_TRUE(state["queue"].empty());

    // Once the run is over, the same request is a cache hit and is admitted again.
    auto const again = post("/api/youtube/queue", { { "url", "https://youtu.be/abc" }, { "requestedBy", "Rina" } });
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(runs(), 2u);
}

TEST_F(YoutubeCapacity, DistinctResolutionsPastTheBoundAreRefusedAtOnceAndSameLinkSharesTheRun)
{
    // Three links resolve at once; a fourth is refused. A second requester of a link in flight
    // shares its run but gets an entry of its own; a retry of an addition shares its answer.
    std::vector<Json> const bodies {
        { { "url", "https://youtu.be/one" }, { "requestedBy", "A" } },
        { { "url", "https://youtu.be/two" }, { "requestedBy", "A" } },
        { { "url", "https://youtu.be/three" }, { "requestedBy", "A" } },
        { { "url", "https://youtu.be/ONE" }, { "requestedBy", "B" } },
        { { "url", "https://youtu.be/one" }, { "requestedBy", "A" } },
    };
    std::atomic<int> sent { 0 };
    std::vector<Answer> first;
    std::thread adder([&] { first = post_at_once("/api/youtube/queue", { bodies[0], bodies[1], bodies[2] }, sent); });
    while (runs() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic<int> later { 0 };
    auto const refused = post_at_once("/api/youtube/queue", { Json { { "url", "https://youtu.be/four" } } }, later);
    auto const shared = post_at_once("/api/youtube/queue", { bodies[3], bodies[4] }, later);
    adder.join();

    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(is_busy_refusal(refused[0].reply)) << refused[0].reply.body;
    EXPECT_LT(refused[0].took, std::chrono::seconds(SLEEP_SECONDS));
    for (auto const& answer : first)
        EXPECT_EQ(answer.reply.status, 200) << answer.reply.body;
    ASSERT_EQ(shared[0].reply.status, 200) << shared[0].reply.body;
    ASSERT_EQ(shared[1].reply.status, 200) << shared[1].reply.body;
    auto const other_requester = Json::parse(shared[0].reply.body)["track"];
    auto const retry = Json::parse(shared[1].reply.body)["track"];
    auto const original = Json::parse(first[0].reply.body)["track"];
    EXPECT_EQ(other_requester["requestedBy"], "B");
    // The shared track is the first caller's: a run of its own would have found video "ONE".
    EXPECT_EQ(other_requester["videoId"], "one") << "the second requester did not share the run";
    EXPECT_EQ(other_requester["audioFile"], original["audioFile"]);
    EXPECT_NE(other_requester["id"], original["id"]);
    EXPECT_EQ(retry["id"], original["id"]) << "a retry queued the track again";
    EXPECT_EQ(runs(), 6u) << "two runs for each of three links";

    auto const state = queue_state();
    EXPECT_EQ(state["queue"].size() + (state["current"].is_null() ? 0 : 1), 4u);
}

TEST_F(YoutubeCapacity, TheTriggerTestIsGatedLikeTheQueue)
{
    std::atomic<int> sent { 0 };
    std::vector<Json> const bodies(20, Json { { "comment", "play gedung tua" }, { "requestedBy", "Dock Test" } });
    auto const answers = post_at_once("/api/youtube/test-comment", bodies, sent);
    int added = 0;
    for (auto const& answer : answers) {
        if (answer.reply.status == 200) {
            ++added;
            continue;
        }
        EXPECT_TRUE(is_busy_refusal(answer.reply)) << answer.reply.body;
    }
    EXPECT_GE(added, 1);
    EXPECT_LT(added, 20);
    EXPECT_EQ(runs(), 2u);
    auto const state = queue_state();
    EXPECT_TRUE(state["queue"].empty());
    EXPECT_FALSE(state["current"].is_null());
}

}
}
