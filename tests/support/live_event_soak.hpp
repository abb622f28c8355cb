#pragma once

// The built program run headless for a busy live: the loopback live service sends chat
// events as fast as the program takes them, and the program's resident memory is read once
// the first events are stored and again once the rest are. Shared by the end-to-end test
// that bounds the growth and the benchmark that prints it.

#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace vanto::test_support {

struct LiveEventSoak {
    // Resident memory once the warm-up events are stored, and its growth over the rest.
    double warm_rss_megabytes = 0;
    double rss_growth_megabytes = 0;
    // The bytes the live service sent for the measured events.
    double sent_megabytes = 0;
};

inline constexpr int SOAK_EVENTS_PER_FRAME = 100;

// The highest seq of a stored chat event, read beside the running program; 0 while none is.
inline std::int64_t highest_stored_chat_seq(std::filesystem::path const& database_file)
{
    sqlite3* connection = nullptr;
    std::int64_t highest = 0;
    if (sqlite3_open_v2(database_file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(connection, 1'000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(
                connection, "SELECT MAX(seq) FROM live_events WHERE event_type = 'message'", -1, &statement, nullptr)
                == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            highest = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return highest;
}

// Frames of SOAK_EVENTS_PER_FRAME chat events each, every comment its own text.
inline std::vector<std::string> chat_frames(int first_event, int events)
{
    std::vector<std::string> frames;
    for (int start = first_event; start < first_event + events; start += SOAK_EVENTS_PER_FRAME) {
        fakes::ScriptedResponse response;
        for (int index = start; index < start + SOAK_EVENTS_PER_FRAME; ++index)
            response.messages.emplace_back("WebcastChatMessage",
                fakes::chat_payload(
                    fmt::format("penonton{}", index % 997), fmt::format("halo semua, pesan ke-{}", index)));
        frames.push_back(fakes::msg_frame(response, true));
    }
    return frames;
}

// Runs `binary` headless against a loopback live room that sends `warm_up_events` and then
// `measured_events` chat events (each a multiple of SOAK_EVENTS_PER_FRAME), and reads its
// memory after each part is stored.
inline std::expected<LiveEventSoak, std::string> soak_headless_program(
    std::filesystem::path const& binary, int warm_up_events, int measured_events)
{
    using namespace std::chrono_literals;
    using Kind = fakes::PushStep::Kind;
    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, fakes::live_room_web_route);
    fakes::PushScript script;
    script.steps = { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} } };
    LiveEventSoak soak;
    for (auto& frame : chat_frames(0, warm_up_events))
        script.steps.push_back({ Kind::Send, std::move(frame) });
    for (auto& frame : chat_frames(warm_up_events, measured_events)) {
        soak.sent_megabytes += static_cast<double>(frame.size()) / 1e6;
        script.steps.push_back({ Kind::Send, std::move(frame) });
    }
    script.steps.push_back({ Kind::Silence, {} });
    fakes::FakePushServer push(certificates, { script });

    TempDir folder("vanto-live-event-soak");
    auto data_dir = folder.path() / "data";
    auto port = reserved_loopback_port();
    HeadlessProgram program({ .binary = binary,
        .data_dir = data_dir,
        .port = port,
        .environment = {
            { "VANTO_LIVE_WEB_ORIGIN", web.origin() },
            { "VANTO_LIVE_WS_HOST", push.host() },
            { "VANTO_EXTRA_CA_FILE", certificates.ca_file() },
            { "VANTO_CLOUD_BASE_URL", "http://127.0.0.1:9" },
        },
        .output = ProgramOutput::Capture });
    if (!program.wait_until_listening(60s))
        return std::unexpected("the program did not listen:\n" + program.output());
    auto body = std::string(R"({"username":"alice"})");
    auto connected = parse_http_reply(http_exchange(port,
        fmt::format("POST /api/tiktok/connect HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            port, body.size(), body)));
    if (!connected || connected->status != 200)
        return std::unexpected("the live session did not start:\n" + program.output());

    // Waits until the chat event numbered `seq` is stored; the output is drained meanwhile so
    // that a talkative program never blocks on a full pipe.
    auto stored_through = [&](std::int64_t seq) {
        auto deadline = std::chrono::steady_clock::now() + 300s;
        while (highest_stored_chat_seq(data_dir / "vanto.db") < seq) {
            (void)program.output();
            if (std::chrono::steady_clock::now() > deadline || program.wait_for_end(0ms))
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    if (!stored_through(warm_up_events))
        return std::unexpected("the warm-up events were not stored:\n" + program.output());
    auto warm = resident_megabytes(program.pid());
    if (!stored_through(warm_up_events + measured_events))
        return std::unexpected("the measured events were not stored:\n" + program.output());
    auto done = resident_megabytes(program.pid());
    if (!warm || !done)
        return std::unexpected(std::string("no VmRSS for the program"));
    soak.warm_rss_megabytes = *warm;
    soak.rss_growth_megabytes = *done - *warm;
    return soak;
}

}
