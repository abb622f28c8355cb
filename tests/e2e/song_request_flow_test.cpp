// A viewer's song request end to end: the built program, headless, against the loopback live
// service and the loopback classifier. A prefixed chat comment becomes a waiting request at
// once; a plausible comment without a prefix waits for the AI worker, which asks the
// classifier and adds its answer as a candidate.
#include "fakes/fake_groq.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace vanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::PushStep;
using Kind = PushStep::Kind;

// One request to the program's overlay server; the JSON body of a 200 reply, else null.
Json exchange(std::uint16_t port, std::string_view method, std::string_view path, std::string_view body = {})
{
    auto reply = test_support::parse_http_reply(test_support::http_exchange(port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", method, path, port,
            body.size(), body)));
    if (!reply || reply->status != 200)
        return nullptr;
    return Json::parse(reply->body, nullptr, false);
}

template<class Predicate> bool wait_until(Predicate ready, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(SongRequestFlow, PrefixedCommentWaitsAtOnceAndThePlausibleOneBecomesACandidate)
{
    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, fakes::live_room_web_route);
    fakes::ScriptedResponse traffic;
    traffic.messages = {
        { "WebcastChatMessage", fakes::chat_payload("ani", "req Gedung Tua") },
        { "WebcastChatMessage", fakes::chat_payload("budi", "Hati-Hati di Jalan") },
        { "WebcastChatMessage", fakes::chat_payload("cici", "halo") },
    };
    fakes::PushScript script { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Send, fakes::msg_frame(traffic, true) },
            { Kind::Silence, {} } } };
    fakes::FakePushServer push(certificates, { script });
    fakes::FakeGroqServer groq(certificates,
        { fakes::groq_results_reply(Json::array({ Json { { "index", 0 }, { "isSongRequest", true },
            { "title", "Hati-Hati di Jalan" }, { "artist", "Tulus" }, { "confidence", 0.92 } } })) });

    test_support::TempDir folder;
    auto port = test_support::reserved_loopback_port();
    // The program's lines go to the test's log; it is asked to end when the test is over.
    test_support::HeadlessProgram program({ .binary = VANTO_BINARY,
        .data_dir = folder.path() / "data",
        .port = port,
        .environment = {
            { "VANTO_LIVE_WEB_ORIGIN", web.origin() },
            { "VANTO_LIVE_WS_HOST", push.host() },
            { "VANTO_EXTRA_CA_FILE", certificates.ca_file() },
            { "VANTO_GROQ_BASE_URL", groq.base_url() },
        },
        .output = test_support::ProgramOutput::Inherit,
        .end = test_support::ProgramEnd::Terminate });
    ASSERT_TRUE(wait_until([&] { return exchange(port, "GET", "/api/song-requests").is_object(); }, 60s));

    auto saved = exchange(port, "PUT", "/api/song-requests/settings",
        R"({"enabled":true,"smartAiEnabled":true,"groqApiKey":"gsk_flow_key"})");
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["settings"]["maskedApiKey"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022_key");
    EXPECT_EQ(saved.dump().find("gsk_flow"), std::string::npos);

    auto connected = exchange(port, "POST", "/api/tiktok/connect", R"({"username":"alice"})");
    ASSERT_TRUE(connected.is_object());

    Json list;
    auto has_both = [&] {
        list = exchange(port, "GET", "/api/song-requests");
        return list.is_object() && list["items"].size() >= 2;
    };
    ASSERT_TRUE(wait_until(has_both, 60s)) << list.dump();
    ASSERT_EQ(list["items"].size(), 2u) << list.dump();
    auto const& waiting = list["items"][0];
    EXPECT_EQ(waiting["title"], "Gedung Tua");
    EXPECT_EQ(waiting["status"], "waiting");
    EXPECT_EQ(waiting["source"], "prefix");
    EXPECT_EQ(waiting["originalComment"], "req Gedung Tua");
    auto const& candidate = list["items"][1];
    EXPECT_EQ(candidate["title"], "Hati-Hati di Jalan");
    EXPECT_EQ(candidate["artist"], "Tulus");
    EXPECT_EQ(candidate["status"], "candidate");
    EXPECT_EQ(candidate["source"], "ai");
    EXPECT_EQ(candidate["confidence"], 0.92);

    // The classifier saw only the plausible comment, with the key as its bearer token.
    auto requests = groq.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer gsk_flow_key");
    EXPECT_NE(requests[0].body.find(R"([{\"comment\":\"Hati-Hati di Jalan\",\"index\":0}])"), std::string::npos)
        << requests[0].body;

    // The streamer confirms the candidate from the dock.
    auto confirmed = exchange(port, "PATCH", "/api/song-requests",
        to_compact_json(Json { { "id", candidate["id"] }, { "action", "confirm" } }));
    ASSERT_TRUE(confirmed.is_object());
    EXPECT_EQ(confirmed["state"]["items"][1]["status"], "waiting");

    // The key never reaches the log.
    std::ifstream log(folder.path() / "data" / "overlay-server.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("gsk_flow_key"), std::string::npos);
}

}
}
