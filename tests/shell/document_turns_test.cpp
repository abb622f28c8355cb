// A page that saves again and again, each change sent once the last is answered, beside an
// overlay that reads the same document, through the real server on loopback over the program's
// own services and database: every read is answered with the document, never busy, however large
// the document. A read of a document with changes kept for it is charged more than the readers'
// share from a few megabytes on, and a change being answered always holds a body.
#include "overlay_server/server.hpp"
#include "shell_fixture.hpp"
#include "support/raw_http.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace vanto;
using namespace vanto::shell_testing;
using namespace std::chrono_literals;

namespace {

using test_support::body_of;
using test_support::status_line;

// Long enough for any machine: an exchange or a wait this long never ends.
constexpr auto NO_ANSWER_WITHIN = 120s;

// A change as the page sends it, with its own growing number.
std::string change_request(std::uint16_t port, std::string const& session, std::int64_t seq)
{
    // A page of its own for each session, whose numbers start again.
    auto const body = fmt::format(R"({{"page":"{}","seq":{},"patch":{{"title":"t{}"}}}})", session, seq, seq);
    return fmt::format("PATCH /api/state?sid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n{}",
        session, port, body.size(), body);
}

struct DocumentTurns : ::testing::Test {
    ShellHarness harness;
    std::unique_ptr<overlay::OverlayServer> server;
    std::uint16_t port = 0;

    void SetUp() override
    {
        auto started = harness.start();
        ASSERT_TRUE(started) << started.error().text();
        server = std::make_unique<overlay::OverlayServer>(
            *harness.app->overlay_context(), overlay::OverlayServerOptions { .port = 0 });
        ASSERT_TRUE(server->start());
        port = server->port();
    }
    void TearDown() override
    {
        if (server)
            server->stop();
    }

    // A document of about `bytes`, in members of long texts.
    void store_document(std::string const& session, std::size_t bytes)
    {
        constexpr std::size_t MEMBER = 500'000;
        Json document = Json::object();
        for (std::size_t i = 0; i * MEMBER < bytes; ++i)
            document[fmt::format("fill{}", i)] = std::string(std::min(MEMBER, bytes - i * MEMBER), 'x');
        auto stored = harness.state()->store_dashboard(session, document);
        ASSERT_TRUE(stored) << stored.error().text();
    }
};

// Each load reads as an overlay does: again after a failure, with the pages' pauses between.
// The body budget never refuses one (overlay-server-busy); the keeper's consistent read may still
// meet a store of the document on each of its own tries (document-read-busy), and then the load
// reads again, as the page would.
TEST_F(DocumentTurns, EveryLoadIsAnsweredWhileAPageSavesAgainAndAgain)
{
    struct Case {
        char const* session;
        std::size_t bytes;
    };
    Case const cases[] = {
        { "two-megabytes", 2'000'000 },
        { "three-megabytes", 3'000'000 },
        { "five-megabytes", 5'000'000 },
    };
    constexpr int LOADS = 2;
    // Far more than any machine needs, far fewer than a load that waits for the page to stop.
    constexpr int MOST_TRIES = 20;
    constexpr std::chrono::milliseconds PAUSES[] = { 250ms, 500ms, 1000ms, 2000ms, 3000ms };
    for (auto const& row : cases) {
        store_document(row.session, row.bytes);
        std::atomic<bool> stop { false };
        std::atomic<int> answered { 0 };
        std::vector<std::string> refused;
        std::thread saver([&] {
            for (std::int64_t seq = 1; !stop.load(); ++seq) {
                auto reply
                    = test_support::http_exchange(port, change_request(port, row.session, seq), NO_ANSWER_WITHIN);
                auto const status = status_line(reply);
                if (status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 202 Accepted")
                    answered.fetch_add(1);
                else
                    refused.push_back(status + " " + body_of(reply));
            }
        });
        // Whether a change is answered after the `seen`th: each is sent as the last is answered.
        auto const saved_after = [&](int seen) {
            auto const deadline = std::chrono::steady_clock::now() + NO_ANSWER_WITHIN;
            while (answered.load() <= seen && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            return answered.load() > seen;
        };
        // The loads begin once the page is saving, and each is followed by a change answered
        // after it began: the page saved beside every load, whatever either took.
        EXPECT_TRUE(saved_after(0)) << row.session;
        for (int load = 0; load < LOADS; ++load) {
            auto const saves_before = answered.load();
            std::string reply;
            int tries = 0;
            while (tries < MOST_TRIES) {
                reply = test_support::http_exchange(port,
                    fmt::format("GET /api/state?sid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", row.session, port),
                    NO_ANSWER_WITHIN);
                ++tries;
                if (status_line(reply) == "HTTP/1.1 200 OK")
                    break;
                EXPECT_EQ(body_of(reply), R"({"error":"document-read-busy","ok":false})")
                    << row.session << " load " << load << " try " << tries;
                std::this_thread::sleep_for(PAUSES[std::min<std::size_t>(tries, std::size(PAUSES)) - 1]);
            }
            EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK")
                << row.session << " load " << load << " after " << tries << " tries: " << body_of(reply).substr(0, 120);
            EXPECT_GE(body_of(reply).size(), row.bytes) << row.session;
            EXPECT_TRUE(saved_after(saves_before)) << row.session << " load " << load;
        }
        stop.store(true);
        saver.join();
        EXPECT_EQ(refused, std::vector<std::string> {}) << row.session;
    }
}

}
