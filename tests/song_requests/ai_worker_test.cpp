/*
 * Runs the pass that sends queued chat comments to a Groq classifier and stores its confident
 * answers as candidate songs. Comments enter the queue through detection; a pass takes a batch
 * out, posts it to a local fake server, ties each answer to its comment by index, and adds the
 * song. Queue, settings and list are shared between the handles made from the same parts, so
 * replies and settings must be in place before the pass that uses them. Most tests call the pass
 * directly, and the last one lets the worker thread drive it.
 */
#include "fakes/fake_groq.hpp"
#include "song_fixture.hpp"
#include "song_requests/ai_worker.hpp"
#include "song_requests/detection.hpp"

#include <chrono>
#include <stop_token>
#include <thread>

namespace vanto::song_requests::testing {
namespace {

using fakes::FakeGroqReply;

// The viewer's name comes from the sequence number, so a stored requester can be traced back to
// its comment: number 1 becomes viewer1.
Json chat(std::int64_t seq, std::string message)
{
    return Json { { "eventType", "message" }, { "seq", seq }, { "message", std::move(message) },
        { "username", "viewer" + std::to_string(seq) } };
}

// The fields are Json rather than typed values so that a test can send the wrong type, such as the
// text "0.9" as a confidence.
Json result(Json index, Json confidence, Json title = "Gedung Tua", Json is_song = true)
{
    return Json { { "index", std::move(index) }, { "isSongRequest", std::move(is_song) }, { "title", std::move(title) },
        { "artist", "" }, { "confidence", std::move(confidence) } };
}

class AiPassTest : public SongRequestTest {
protected:
    // Members are built in the order they are declared, and each of the next three needs the ones
    // before it: the server takes the certificates, the endpoint takes the server's address, and
    // the handle takes the endpoint.
    fakes::TestCertificates certificates;
    fakes::FakeGroqServer groq { certificates, { fakes::groq_results_reply(Json::array()) } };
    GroqEndpoint endpoint { .base_url = groq.base_url(), .extra_ca_file = certificates.ca_file() };
    SongRequestHandle connected = make_handle(parts, endpoint);

    void SetUp() override
    {
        // The spaces around the key are deliberate: the Authorization check further down expects
        // it trimmed.
        save_settings(Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", " gsk_pass " } });
    }

    void queue(std::int64_t count)
    {
        // Numbering restarts at 1 on each call, and a number seen before is still queued, so tests
        // may call this repeatedly.
        for (std::int64_t seq = 1; seq <= count; ++seq)
            ASSERT_TRUE(*detect_song_request(app, chat(seq, "Lagu " + std::to_string(seq))));
    }

    std::size_t pending_size() { return (*parts->pending.lock())->size(); }

    // The comments of the request that the classifier received as `index`.
    Json sent_comments(std::size_t index)
    {
        // The second message ends in a JSON array after the marker "Komentar: ", which is 10
        // characters long. The prompt is a reference into the parsed body, so the body has to stay
        // alive until the array is parsed.
        auto body = Json::parse(groq.requests().at(index).body);
        auto const& prompt = body["messages"][1]["content"].get_ref<std::string const&>();
        return Json::parse(prompt.substr(prompt.find("Komentar: ") + 10));
    }
};

TEST_F(AiPassTest, TakesTheOldestTwentyThenTheRest)
{
    queue(25);
    // One pass takes at most 20 comments, oldest first, so 25 leave 5 for the next.
    detect_song_requests_ai(*connected);
    EXPECT_EQ(pending_size(), 5u);
    detect_song_requests_ai(*connected);
    EXPECT_EQ(pending_size(), 0u);
    auto first = sent_comments(0);
    auto second = sent_comments(1);
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first[0]["comment"], "Lagu 1");
    EXPECT_EQ(first[19]["comment"], "Lagu 20");
    ASSERT_EQ(second.size(), 5u);
    // Indexes restart at 0 in each batch: they are positions in the request, not chat sequence
    // numbers.
    EXPECT_EQ(second[0], (Json { { "comment", "Lagu 21" }, { "index", 0 } }));
    EXPECT_EQ(groq.requests().at(0).header("Authorization"), "Bearer gsk_pass");
    // With the queue empty, a pass sends no request at all.
    detect_song_requests_ai(*connected);
    EXPECT_EQ(groq.requests().size(), 2u);
}

TEST_F(AiPassTest, AddsOnlyAnswersThatMeetEveryCondition)
{
    set_max_list(100);
    queue(3);
    // Three comments give valid indexes 0 to 2. A confidence of exactly 0.75 is enough and 0.7499
    // is not. The whole number 1 is accepted as a confidence, but 0.0 is not accepted as an index.
    // Values of the wrong type, blank titles and indexes outside the batch drop only their own
    // answer, and the rest are still added.
    groq.set_replies({ fakes::groq_results_reply(Json::array({
        result(0, 0.75, "Exactly Enough"),
        result(1, 0.7499, "Too Unsure"),
        result(2, 1, "Whole One"),
        result(0.0, 0.9, "Float Index"),
        result(-1, 0.9, "Negative Index"),
        result(3, 0.9, "Past The Batch"),
        result(1, 0.9, "Text True", "true"),
        result(1, 0.9, "   "),
        result(1, "0.9", "Text Confidence"),
        result(1, 0.9, 5),
        result(1, 0.95, " Spaced Title "),
        result(1, 0.95, "spaced title"),
    })) });
    detect_song_requests_ai(*connected);
    auto items = list().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "Exactly Enough");
    EXPECT_EQ(items[0].source, "ai");
    EXPECT_EQ(items[0].status, "candidate");
    EXPECT_EQ(items[0].confidence, 0.75);
    // The title comes from the answer, but the comment text and the viewer come from the queued
    // comment at that index.
    EXPECT_EQ(items[0].originalComment, "Lagu 1");
    EXPECT_EQ(items[0].requesters.at(0).username, "viewer1");
    EXPECT_EQ(items[0].requesters.at(0).displayName, "viewer1");
    EXPECT_EQ(items[1].title, "Whole One");
    EXPECT_EQ(items[1].confidence, 1.0);
    // Two answers for one comment that normalise alike merge into one item.
    EXPECT_EQ(items[2].title, "Spaced Title");
    // The count stays at 1 because both answers belong to the same viewer.
    EXPECT_EQ(items[2].requestCount, 1);
}

TEST_F(AiPassTest, AnswersWithoutResultsAddNothing)
{
    // An array in place of the object, results that are not an array, and no results at all each
    // count as no answers. The batch is used up regardless and does not return to the queue.
    for (auto const& reply : { fakes::groq_content_reply("[]"), fakes::groq_content_reply(R"({"results":{}})"),
             fakes::groq_content_reply("{}") }) {
        queue(1);
        groq.set_replies({ reply });
        detect_song_requests_ai(*connected);
        EXPECT_TRUE(list().items.empty());
        EXPECT_EQ(pending_size(), 0u);
    }
}

TEST_F(AiPassTest, AClassifierFailureLosesItsBatchButNotLaterComments)
{
    queue(2);
    // Built from the same parts, so it drains the same queue, but its calls to the classifier
    // fail.
    auto unreachable = make_handle(parts, GroqEndpoint { .base_url = "https://127.0.0.1:1" });
    detect_song_requests_ai(*unreachable);
    // The batch leaves the queue before the call, so a failure does not bring it back.
    EXPECT_EQ(pending_size(), 0u);
    ASSERT_TRUE(*detect_song_request(app, chat(7, "Lagu Tujuh")));
    groq.set_replies({ fakes::groq_results_reply(Json::array({ result(0, 0.9, "Lagu Tujuh") })) });
    detect_song_requests_ai(*connected);
    ASSERT_EQ(list().items.size(), 1u);
    EXPECT_EQ(list().items[0].originalComment, "Lagu Tujuh");
}

// The application's stop reaches a pass that waits on a classifier which never answers
// (its own time-out is 30 s); a pass that starts after the stop leaves the queue alone.
TEST_F(AiPassTest, AStopEndsAWaitingPassAndKeepsLaterPassesFromStarting)
{
    queue(2);
    groq.set_replies({ FakeGroqReply { .hold = true } });
    std::stop_source stop;
    std::thread stopper([&] {
        // Waiting until the request has arrived makes the stop land in the middle of the call and
        // not before the pass begins.
        groq.wait_for_requests(1, std::chrono::seconds(10));
        stop.request_stop();
    });
    auto const started = std::chrono::steady_clock::now();
    detect_song_requests_ai(*connected, stop.get_token());
    stopper.join();
    // Ten seconds is well short of the classifier's own time-out, so a pass that merely timed out
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(groq.requests().size(), 1u);
    EXPECT_TRUE(list().items.empty());

    queue(1);
    // The token is already stopped, so the pass returns before it takes anything from the queue.
    detect_song_requests_ai(*connected, stop.get_token());
    EXPECT_EQ(pending_size(), 1u);
    EXPECT_EQ(groq.requests().size(), 1u);
}

TEST_F(AiPassTest, SwitchingOffEmptiesTheQueueWhileTheClassifierAloneKeepsIt)
{
    queue(3);
    // With only the classifier switched off, or its key left empty as below, comments wait for a
    // later pass. Switching off the whole feature discards them.
    save_settings(Json { { "enabled", true }, { "smartAiEnabled", false }, { "groqApiKey", "gsk" } });
    detect_song_requests_ai(*connected);
    EXPECT_EQ(pending_size(), 3u);
    save_settings(Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", "" } });
    detect_song_requests_ai(*connected);
    EXPECT_EQ(pending_size(), 3u);
    EXPECT_TRUE(groq.requests().empty());
    save_settings(Json { { "enabled", false }, { "smartAiEnabled", true }, { "groqApiKey", "gsk" } });
    detect_song_requests_ai(*connected);
    EXPECT_EQ(pending_size(), 0u);
    EXPECT_TRUE(groq.requests().empty());
}

TEST_F(AiPassTest, AFullListRefusesCandidatesSilently)
{
    set_max_list(1);
    queue(2);
    // Answers are added in order, so "Satu" takes the only place and "Dua" is refused, while the
    // pass itself ends normally.
    groq.set_replies({ fakes::groq_results_reply(Json::array({ result(0, 0.9, "Satu"), result(1, 0.9, "Dua") })) });
    detect_song_requests_ai(*connected);
    ASSERT_EQ(list().items.size(), 1u);
    EXPECT_EQ(list().items[0].title, "Satu");
}

TEST_F(AiPassTest, TheWorkerPausesFiveSecondsBeforeEachPassAndEndsWithTheApplication)
{
    // The gated clock holds the worker at each pause until the test releases it, so no real five
    // seconds go by.
    auto gated = make_handle(parts, endpoint, UseClock::Gated);
    queue(1);
    spawn_ai_worker_thread(gated);
    auto& clock = parts->gated_clock;
    ASSERT_TRUE(clock.wait_for_pauses(1));
    EXPECT_TRUE(groq.requests().empty());
    clock.release_one();
    ASSERT_TRUE(groq.wait_for_requests(1, std::chrono::seconds(10)));
    // The second pause starts only once the first pass is over, so the list of pauses below is
    // settled when it is read.
    ASSERT_TRUE(clock.wait_for_pauses(2));
    EXPECT_EQ(clock.pauses(),
        (std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(5000), std::chrono::milliseconds(5000) }));
    // The handle must be gone before the release; otherwise the worker would wake, run another
    // pass and pause a third time.
    gated.reset();
    clock.release_one();
    // With the handle gone the worker ends instead of pausing a third time.
    EXPECT_FALSE(clock.wait_for_pauses(3, std::chrono::milliseconds(300)));
}

}
}
