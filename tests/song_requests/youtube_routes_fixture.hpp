#pragma once

#include "fakes/fake_services.hpp"
#include "fakes/overlay/desktop_context.hpp"
#include "overlay_server/server.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell/wiring/youtube_services.hpp"
#include "song_requests/youtube_fixture.hpp"
#include "store/database.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vanto::song_requests::testing {

// Plays YouTube's web and image hosts on a plain-http loopback port: every /watch page is the
// same small media body (yt-dlp's generic extractor downloads it as it is), every /vi/ still
// a tiny PNG; anything else is 404. Counts what it was asked.
class MediaServer {
public:
    explicit MediaServer(std::string body)
        : m_body(std::move(body))
        , m_server(
              fakes::UseTls::No, nullptr, [this](fakes::FakeHttpRequest const& request) { return reply_to(request); })
    {
    }

    std::string origin() const { return m_server.base_url(); }
    std::string const& body() const { return m_body; }
    std::size_t request_count() const { return m_server.requests().size(); }
    std::vector<std::string> targets() const
    {
        std::vector<std::string> targets;
        for (auto const& request : m_server.requests())
            targets.push_back(request.target);
        return targets;
    }

private:
    fakes::FakeCloudReply reply_to(fakes::FakeHttpRequest const& request) const
    {
        if (request.target.starts_with("/watch"))
            return { { 200, "OK", { { "Content-Type", "application/octet-stream" } }, m_body } };
        if (request.target.starts_with("/vi/"))
            return { { 200, "OK", { { "Content-Type", "image/png" } }, "PNG!" } };
        return { { 404, "Not Found", {}, {} } };
    }

    std::string m_body;
    fakes::FakeCloud m_server;
};

// A media body whose every byte says where it sits, so that a range shows its exact place.
inline std::string numbered_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>('a' + index % 26);
    return bytes;
}

// The program's YouTube routes over HTTP: the real overlay server on a free loopback port over
// a real shared state in a temporary folder, the YouTube members wired as the program wires
// them, and the media server above standing in for YouTube's origins. Which yt-dlp runs is the
// subclass's choice, made through the environment before `start` wires the services.
class YoutubeRoutesFixture : public ::testing::Test {
protected:
    // The port the wiring writes into audio and thumbnail addresses; the server itself listens
    // on a port the system picks.
    static constexpr std::uint16_t WIRED_PORT = DEFAULT_OVERLAY_PORT;
    static constexpr std::int64_t START_MS = 1'700'000'000'000;

    test_support::TempDir root { "vanto-youtube-routes" };
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(START_MS);
    MediaServer media { numbered_bytes(5000) };
    ScopedEnv origin_env { "VANTO_YOUTUBE_ORIGIN", media.origin() };
    ScopedEnv no_proxy_env { "NO_PROXY", "127.0.0.1,localhost" };
    ScopedEnv lower_no_proxy_env { "no_proxy", "127.0.0.1,localhost" };
    std::shared_ptr<DesktopState> state;
    std::unique_ptr<overlay::OverlayServer> server;
    std::uint16_t port = 0;

    void start()
    {
        auto database = store::open_database(root.path() / "vanto.db");
        ASSERT_TRUE(database.has_value()) << database.error().text();
        store::LocalKey key {};
        key.fill(7);
        state = std::make_shared<DesktopState>(root.path() / "data", std::move(*database), key, clock);
        // The store's entries under stand-ins for the groups this test does not exercise.
        auto context = fakes::stand_in_desktop_context(state);
        wiring::wire_youtube_services(context.services.songs, state, WIRED_PORT, std::nullopt);
        overlay::OverlayServerOptions options;
        options.port = 0;
        server = std::make_unique<overlay::OverlayServer>(std::move(context), options);
        ASSERT_TRUE(server->start().has_value());
        port = server->port();
    }

    void TearDown() override
    {
        if (server)
            server->stop();
    }

    std::filesystem::path audio_dir() const { return state->data_dir / "cache" / "youtube" / "audio"; }
    std::filesystem::path thumb_dir() const { return state->data_dir / "cache" / "youtube" / "thumbs"; }

    // How long a reply may take; a route that runs the real yt-dlp waits for its start.
    std::chrono::milliseconds reply_limit = std::chrono::seconds(10);

    test_support::HttpReply send(std::string const& method, std::string const& target, std::string const& body = {},
        std::string const& headers = {})
    {
        auto request
            = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        auto reply
            = test_support::parse_http_reply(test_support::http_exchange(port, request + "\r\n" + body, reply_limit));
        if (!reply) {
            ADD_FAILURE() << method << " " << target << " got no whole reply";
            return {};
        }
        return *reply;
    }

    // The JSON body of a reply with the given status.
    Json json_of(test_support::HttpReply const& reply, int status = 200)
    {
        EXPECT_EQ(reply.status, status) << reply.head << "\n" << reply.body;
        auto parsed = Json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.body;
        return parsed;
    }

    Json post(std::string const& target, Json const& body, int status = 200)
    {
        return json_of(send("POST", target, body.dump()), status);
    }
    Json queue_state() { return json_of(send("GET", "/api/youtube/queue")); }
};

// The value of a header in a reply head (names compared without letter case), or empty.
inline std::string header_of(test_support::HttpReply const& reply, std::string name)
{
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t start = reply.head.find("\r\n");
    while (start != std::string::npos) {
        auto const end = reply.head.find("\r\n", start + 2);
        auto const line = reply.head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
        auto const colon = line.find(':');
        if (colon != std::string::npos) {
            std::string lowered = line.substr(0, colon);
            std::ranges::transform(
                lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lowered == name)
                return line.substr(line.find_first_not_of(' ', colon + 1));
        }
        start = end;
    }
    return {};
}

}
