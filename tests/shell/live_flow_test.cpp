// A streamer's whole journey against the loopback live service: connect through the real
// overlay server, room traffic over the push channel, polling, clear, highlight, test events
// and disconnect.
#include "fakes/fake_services.hpp"
#include "fakes/overlay/stand_in_services.hpp"
#include "fakes/push_frames.hpp"
#include "live_session/session_fixture.hpp"
#include "overlay_server/server.hpp"
#include "shell/wiring/live_session_services.hpp"
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vanto::live_session {
namespace {

using fakes::PushStep;
using testing::SessionHarness;
using Kind = PushStep::Kind;

// The few protobuf fields the room messages of this flow need.
using fakes::bytes_field;
using fakes::user;
using fakes::varint_field;

// Each call in this flow varies only the count and the end mark, so the four gift messages look
// like updates of one run of the same gift. The count is a running total, not an increment: the
// test sends 1, 3 and 7 and expects events of 1, 2 and 4.
std::string gift_payload(std::int32_t repeat_count, bool end)
{
    std::string details;
    varint_field(details, 11, 1);
    varint_field(details, 12, 1);
    bytes_field(details, 16, "Rose");
    std::string out;
    varint_field(out, 2, 5655);
    // The cast sign-extends, which is how protobuf writes a negative int32; the counts used here
    // are positive and stay short.
    varint_field(out, 5, static_cast<std::uint64_t>(repeat_count));
    bytes_field(out, 7, user("gifter"));
    // The end field is left out rather than written as 0, as proto3 does for a default value.
    if (end)
        varint_field(out, 9, 1);
    varint_field(out, 11, 99);
    bytes_field(out, 15, details);
    return out;
}
// The action's field number is a parameter because the two messages built here differ: social
// messages carry it in field 4, member messages in field 10.
std::string action_payload(int user_field, int action_field, std::int32_t action, std::string_view name)
{
    std::string out;
    bytes_field(out, user_field, user(name));
    varint_field(out, action_field, static_cast<std::uint64_t>(action));
    return out;
}
// The two counts come back from the status route as viewerCount (field 3) and totalViewerCount
// (field 7).
std::string viewers_payload(std::int64_t viewers, std::int64_t total)
{
    std::string out;
    varint_field(out, 3, static_cast<std::uint64_t>(viewers));
    varint_field(out, 7, static_cast<std::uint64_t>(total));
    return out;
}

using test_support::http_exchange;

// Text for a failed wait: for each connection, how many frames arrived, whether the client left
// and which script steps went wrong.
std::string describe_push(fakes::FakePushServer const& push)
{
    std::string text;
    for (auto const& connection : push.connections()) {
        text += fmt::format("[connection {} frames, gone {}:", connection.received.size(), connection.client_gone);
        for (auto const& problem : connection.problems)
            text += " " + problem;
        text += "]";
    }
    return text;
}

// Joins a real overlay server to a live session whose web and push ends are local fakes. The
// certificates are declared first because both fakes are built from them; the server comes last
// because its services reach into the harness.
class LiveJourney : public ::testing::Test {
protected:
    LiveJourney()
    {
        web = std::make_unique<fakes::FakeWebServer>(certificates, fakes::live_room_web_route);
        fakes::ScriptedResponse traffic;
        // Eleven messages give eight numbered events: two chats, three gifts (the closing one adds
        // nothing), one like, one follow and one share. The member message is counted as a join
        // with its own numbering, and the last one only updates the viewer counts.
        traffic.messages = {
            { "WebcastChatMessage", fakes::chat_payload("ani", "halo <b>semua</b>") },
            { "WebcastChatMessage", fakes::chat_payload("budi", "apa kabar") },
            { "WebcastGiftMessage", gift_payload(1, false) },
            { "WebcastGiftMessage", gift_payload(3, false) },
            { "WebcastGiftMessage", gift_payload(7, false) },
            { "WebcastGiftMessage", gift_payload(7, true) },
            { "WebcastLikeMessage", fakes::like_payload("cici", 5) },
            { "WebcastSocialMessage", action_payload(2, 4, 1, "dodi") },
            { "WebcastSocialMessage", action_payload(2, 4, 2, "euis") },
            { "WebcastMemberMessage", action_payload(2, 10, 1, "fajar") },
            { "WebcastRoomUserSeqMessage", viewers_payload(120, 300) },
        };
        // The end of the live goes in a response of its own, after the traffic, so every room
        // message is delivered before the session is told to stop.
        fakes::ScriptedResponse ended;
        ended.messages = { { "WebcastControlMessage", [] {
                                std::string out;
                                varint_field(out, 2, 3);
                                return out;
                            }() } };
        // The fake sends nothing until it has seen the heartbeat and the room entry, in that
        // order. The closing silence leaves it to the client to drop the connection, which the
        // test waits for.
        fakes::PushScript script { std::nullopt,
            { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} },
                { Kind::Send, fakes::msg_frame(traffic, true) }, { Kind::Send, fakes::msg_frame(ended, false) },
                { Kind::Silence, {} } } };
        push = std::make_unique<fakes::FakePushServer>(certificates, std::vector<fakes::PushScript> { script });

        LiveSessionAppOptions options;
        options.service.web_origin = web->origin();
        // All three regional hosts point at the one fake, so the choice of region cannot lead the
        // session out of the loopback.
        options.service.ws_host_eu = options.service.ws_host_us = options.service.ws_host_global = push->host();
        // The fakes use test certificates, so the session has to be given their authority for TLS
        // to succeed.
        options.service.extra_ca_file = certificates.ca_file();
        // Shrinks the unit of the retry delays, so that a retry would not hold the test up for
        // real seconds.
        options.service.backoff_second = std::chrono::milliseconds(1);
        harness = std::make_unique<SessionHarness>(std::move(options));

        // The live session's routes as the shell wires them; the rest of the program idle.
        overlay::OverlayContext context;
        context.data_dir = harness->folder;
        context.clock = harness->clock;
        // The clock is captured by value, so the callback does not depend on the fixture's harness
        // pointer.
        context.services = fakes::stand_in_services(
            { .data_dir = harness->folder, .now_ms = [clock = harness->clock] { return clock->unix_ms(); }, .kv = {} });
        context.services.live = wiring::live_session_services(harness->app);
        // Port 0 lets the system pick a free port; requests ask the server which one it got.
        server = std::make_unique<overlay::OverlayServer>(context, overlay::OverlayServerOptions { .port = 0 });
        // An ASSERT returns from its function, which a constructor does not allow, so a failed
        // start is only recorded here.
        EXPECT_TRUE(server->start().has_value());
    }

    // The server goes first, since its routes call into the harness's app; the harness goes next,
    // while the fakes it talks to still exist.
    ~LiveJourney() override
    {
        server->stop();
        server.reset();
        harness.reset();
    }

    // Sends one request and returns its JSON body. Status 200 is required even for refusals, which
    // the connect route reports as "ok": false in the body. A failed check is recorded and a null
    // Json returned, since ASSERT cannot be used in a function that returns a value.
    Json request(std::string_view method, std::string_view target, std::string_view body = {})
    {
        auto port = server->port();
        auto response = http_exchange(port,
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", method, target, port,
                body.size(), body));
        auto end = response.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << target;
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response.substr(0, 40);
        // Without the check, npos + 4 would wrap round to 3 and the parser would be given part of
        // the status line.
        auto parsed = parse_json(end == std::string::npos ? "" : response.substr(end + 4));
        EXPECT_TRUE(parsed.has_value()) << response;
        return parsed.value_or(Json());
    }

    fakes::TestCertificates certificates;
    std::unique_ptr<fakes::FakeWebServer> web;
    std::unique_ptr<fakes::FakePushServer> push;
    std::unique_ptr<SessionHarness> harness;
    std::unique_ptr<overlay::OverlayServer> server;
};

TEST_F(LiveJourney, ConnectEventsPollClearHighlightTestAndDisconnect)
{
    // A pasted live address is accepted and reduced to the name between "@" and "/live".
    auto connected = request("POST", "/api/tiktok/connect", R"({"username":"https://www.tiktok.com/@alice/live"})");
    EXPECT_EQ(connected["ok"], true);
    EXPECT_EQ(connected["username"], "alice");
    EXPECT_EQ(connected["status"]["status"], "connecting");
    // Kept from this reply because the database rows are looked up by it after the session has
    // ended.
    auto session_key = connected["status"]["liveSessionKey"].get<std::string>();

    // The live ends after the traffic: the session closes at once and drops its connection.
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness->app->sessions.running() == 0; })) << to_compact_json(
        harness->with_state([](TikTokState& s) { return tiktok_status_json(s); })) << " " << describe_push(*push);
    // The session can finish before the fake notices the closed socket, so this is waited for
    // separately.
    ASSERT_TRUE(push->wait_for_client_gone(0, std::chrono::seconds(10)));
    // A second connection would mean that the session took the end of the live for a dropped line
    // and reconnected.
    EXPECT_EQ(push->connections().size(), 1u);

    auto status = request("GET", "/api/tiktok/status");
    EXPECT_EQ(status["status"], "disconnected");
    EXPECT_EQ(status["lastWarning"], "Koneksi TikTok terputus atau live sudah berakhir.");
    // The room is forgotten when the live ends, while the counts below keep their last values.
    EXPECT_EQ(status["roomId"], "");
    EXPECT_EQ(status["viewerCount"], 120);
    EXPECT_EQ(status["totalViewerCount"], 300);
    EXPECT_EQ(status["joinCount"], 1);
    // The join is not among these eight; it is counted in joinCount alone.
    EXPECT_EQ(status["messageCount"], 8);

    // The reply's totals are read from the database, which the writer fills a moment later.
    harness->flush_events();
    auto messages = request("GET", "/api/tiktok/messages");
    std::vector<std::string> lines;
    std::vector<std::int64_t> gift_counts;
    for (auto const& event : messages["messages"]) {
        lines.push_back(fmt::format("{} {} {}", event["seq"].get<std::int64_t>(), event["username"].get<std::string>(),
            event["message"].get<std::string>()));
        if (event["eventType"] == "gift")
            gift_counts.push_back(event["actions"]["giftCount"].get<std::int64_t>());
    }
    // The markup in the first chat comes back exactly as sent; the API does not escape it.
    EXPECT_EQ(lines,
        (std::vector<std::string> { "1 ani halo <b>semua</b>", "2 budi apa kabar", "3 gifter mengirim Rose",
            "4 gifter mengirim Rose", "5 gifter mengirim Rose", "6 cici menyukai live", "7 dodi mulai mengikuti live",
            "8 euis membagikan live" }));
    // Differences between running totals: 1 - 0 = 1, 3 - 1 = 2, 7 - 3 = 4. The closing message
    // repeats 7, so its difference is 0 and it makes no event.
    EXPECT_EQ(gift_counts, (std::vector<std::int64_t> { 1, 2, 4 }));
    EXPECT_EQ(messages["latestSeq"], 8);
    EXPECT_EQ(messages["eventTotals"],
        (Json { { "follow", 1 }, { "gift", 3 }, { "like", 1 }, { "message", 2 }, { "share", 1 } }));
    // Eight rows, not nine: the join does not add a row to this table.
    EXPECT_EQ(
        harness->count_rows(fmt::format("SELECT COUNT(*) FROM live_events WHERE live_session_id = '{}'", session_key)),
        8);

    // The bound is exclusive, so 6 leaves events 7 and 8. It applies to messages only, so the join
    // with number 1 is still returned.
    auto events = request("GET", "/api/tiktok/events?messageSince=6");
    EXPECT_EQ(events["messages"].size(), 2u);
    ASSERT_EQ(events["joins"].size(), 1u);
    EXPECT_EQ(events["joins"][0]["username"], "fajar");
    EXPECT_EQ(events["latestJoinSeq"], 1);

    std::vector<std::string> pushed;
    // Joins are told apart by name because their numbers overlap those of the messages.
    for (auto const& emitted : harness->emitted())
        pushed.push_back(
            emitted.name == "vanto:tiktok-join" ? "join" : std::to_string(emitted.payload["seq"].get<std::int64_t>()));
    EXPECT_EQ(pushed, (std::vector<std::string> { "1", "2", "3", "4", "5", "6", "7", "8", "join" }));

    // Highlighting event 2 appends a new event, number 9, instead of changing the old one; the
    // test event then takes 10. That is why since=8 finds two.
    auto highlighted = request("POST", "/api/tiktok/highlight", R"({"seq":2})");
    EXPECT_EQ(highlighted["latestSeq"], 9);
    auto tested = request("POST", "/api/tiktok/test", R"({"target":"gift-alert","giftName":"Galaxy"})");
    EXPECT_EQ(tested["latestSeq"], 10);
    EXPECT_EQ(request("GET", "/api/tiktok/messages?since=8")["messages"].size(), 2u);
    auto catalog = request("GET", "/api/gifts/catalog");
    EXPECT_EQ(catalog["gifts"].size(), 412u);

    // Clearing empties the list and raises clearSeq, which the later poll repeats so that a page
    // can notice the clear.
    auto cleared = request("POST", "/api/tiktok/clear");
    EXPECT_EQ(cleared["clearSeq"], 1);
    auto after_clear = request("GET", "/api/tiktok/messages");
    EXPECT_TRUE(after_clear["messages"].empty());
    EXPECT_EQ(after_clear["clearSeq"], 1);

    // The session has already ended by itself; disconnecting again still succeeds and the name is
    // remembered.
    auto disconnected = request("POST", "/api/tiktok/disconnect");
    EXPECT_EQ(disconnected["ok"], true);
    EXPECT_EQ(disconnected["status"]["status"], "disconnected");
    EXPECT_EQ(disconnected["status"]["username"], "alice");
}

TEST_F(LiveJourney, RefusesWhatCannotBeAUserNameAndStoresNothing)
{
    // Nothing typed is told apart from a name that cannot be one, which says what a name holds.
    char const* const required = "TikTok username wajib diisi.";
    char const* const invalid = "Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), "
                                "paling banyak 64 karakter.";
    struct Case {
        std::string typed;
        char const* error;
        char const* why;
    };
    // Blanks and at signs are stripped before the name is judged, so " @@ " counts as nothing
    // typed. The 65-letter name is one past the limit of 64.
    std::vector<Case> cases {
        { "", required, "nothing" },
        { " @@ ", required, "white space and at signs" },
        { "https://www.tiktok.com/@/live", required, "a profile address without a name" },
        { std::string(65, 'a'), invalid, "one character over the longest name" },
        { std::string(1'500'000, 'b'), invalid, "a name of megabytes" },
        { "https://www.tiktok.com/@" + std::string(100, 'c') + "/live", invalid,
            "an over-long name inside a profile address" },
        { "bad name!!", invalid, "a space and punctuation" },
        { "budi<script>", invalid, "markup" },
        { "budi-kecil", invalid, "a hyphen" },
        { "budi/kecil", invalid, "a slash inside" },
        { "b\u00fcdi", invalid, "a letter outside ASCII" },
    };
    for (auto const& test : cases) {
        // The typed text goes into the JSON unescaped, so a new case must not contain a quote or a
        // backslash.
        auto reply = request("POST", "/api/tiktok/connect", fmt::format(R"({{"username":"{}"}})", test.typed));
        EXPECT_EQ(reply["ok"], false) << test.why;
        EXPECT_EQ(reply["error"], test.error) << test.why;
        EXPECT_EQ(reply["status"]["status"], "disconnected") << test.why;
        EXPECT_EQ(reply["status"]["liveSessionKey"], "") << test.why;
    }
    // Generation 0 shows that no refused name got as far as starting a session.
    harness->with_state([](TikTokState& state) {
        EXPECT_EQ(state.generation, 0u);
        EXPECT_FALSE(state.active);
        EXPECT_EQ(state.username, "");
    });
    EXPECT_EQ(harness->app->sessions.running(), 0u);
    // These checks have to precede the accepted connect below, which may contact the web fake and
    // store data.
    EXPECT_TRUE(web->requests().empty());
    EXPECT_EQ(harness->count_rows("SELECT COUNT(*) FROM kv"), 0);
    EXPECT_EQ(harness->count_rows("SELECT COUNT(*) FROM live_events"), 0);

    // The longest possible name, with every kind of character allowed, still connects.
    auto longest = std::string(60, 'a') + "Z9._";
    auto accepted = request("POST", "/api/tiktok/connect", fmt::format(R"({{"username":"@{}"}})", longest));
    EXPECT_EQ(accepted["ok"], true);
    EXPECT_EQ(accepted["username"], longest);
    (void)request("POST", "/api/tiktok/disconnect");
    // The stopped session's room lookup must end before the process does, or it races the
    // TLS library's clean-up at exit.
    EXPECT_TRUE(SessionHarness::wait_until([&] { return harness->app->sessions.running() == 0; }));
}

}
}
