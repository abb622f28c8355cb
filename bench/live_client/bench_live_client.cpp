// Push frames per second through the whole connection (TLS, framing, gunzip, decoding,
// mapping and the event channel) from the loopback push server, beside the decode-only rate
// of the same frames in-process. The ratio is what the connection costs on top of decoding.
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "live_client/push_loop.hpp"
#include "live_client/room_lookup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>

using namespace vanto;
using namespace vanto::live;

namespace {

// Together with the ten chats per frame this makes 30,000 events, the count both measures work
// towards.
constexpr std::size_t FRAMES = 3000;
constexpr std::size_t MESSAGES_PER_FRAME = 10;

// Builds the one serialized frame that both measures use, so they decode identical bytes and
// differ only in how these arrive.
std::string batch_frame()
{
    fakes::ScriptedResponse response;
    for (std::size_t i = 0; i < MESSAGES_PER_FRAME; ++i)
        response.messages.push_back(
            { "WebcastChatMessage", fakes::chat_payload("viewer", fmt::format("comment number {}", i)) });
    response.needs_ack = true;
    response.internal_ext = "internal-ext";
    return fakes::msg_frame(response, true, 1);
}

// Decodes the same frame over and over on the calling thread. A wrong event total is only printed
// to stderr; the rate is still returned.
double decode_only_rate(std::string const& frame)
{
    LiveServiceSettings service;
    std::size_t events = 0;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < FRAMES; ++i)
        events += handle_push_frame(frame, service).events.size();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (events != FRAMES * MESSAGES_PER_FRAME)
        std::fprintf(stderr, "decode-only produced %zu events\n", events);
    return static_cast<double>(FRAMES) / seconds.count();
}

// Counts chats as a consumer of the handle sees them, so the time includes everything up to the
// event channel. A failed start gives 0.0, which main turns into a failing exit code.
asio::awaitable<double> connection_rate(LiveClientConfig config)
{
    auto starting = start_live_client(std::move(config));
    auto handle = co_await std::move(starting);
    if (!handle) {
        std::fprintf(stderr, "start failed: %s\n", handle.error().text().c_str());
        co_return 0.0;
    }
    std::size_t events = 0;
    std::chrono::steady_clock::time_point first;
    // Stops at the last expected chat instead of waiting for the connection to close. An empty
    // receive or a Disconnected event also ends the loop.
    while (events < FRAMES * MESSAGES_PER_FRAME) {
        auto event = co_await handle->receive();
        if (!event || std::holds_alternative<webcast::events::Disconnected>(*event))
            break;
        // Other events must not count, since the target is made of chats alone.
        if (!std::holds_alternative<webcast::events::Chat>(*event))
            continue;
        // The old value is compared, so the clock starts at the very first chat and connection
        // set-up stays out of the rate.
        if (events++ == 0)
            first = std::chrono::steady_clock::now();
    }
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - first;
    // The first frame starts the clock, so FRAMES - 1 frames were timed.
    co_return static_cast<double>(FRAMES - 1) / seconds.count();
}

}

int main()
{
    auto frame = batch_frame();
    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, fakes::live_room_web_route);
    fakes::PushScript script;
    script.steps = { { fakes::PushStep::Kind::ExpectHeartbeat, {} }, { fakes::PushStep::Kind::ExpectEnterRoom, {} } };
    // Every frame is queued in the script before the server starts, so building them costs nothing
    // during the measurement.
    for (std::size_t i = 0; i < FRAMES; ++i)
        script.steps.push_back({ fakes::PushStep::Kind::Send, frame });
    script.steps.push_back({ fakes::PushStep::Kind::Silence, {} });
    fakes::FakePushServer push(certificates, { script });

    auto config = live_client_config_new("bench");
    config.service.web_origin = web.origin();
    // All three regional hosts point at the loopback server, so whichever one the client picks
    // leads there.
    config.service.ws_host_eu = config.service.ws_host_us = config.service.ws_host_global = push.host();
    // The loopback servers use certificates made for this run, so the client needs their authority
    // to accept the TLS connections.
    config.service.extra_ca_file = certificates.ca_file();
    config.max_retries = 0;

    asio::io_context io;
    auto measuring = connection_rate(std::move(config));
    // The coroutine makes progress only inside io.run(), so the future must be read after it;
    // calling get() first would block this thread for good. An exception from the coroutine is
    // rethrown by get().
    auto future = asio::co_spawn(io, std::move(measuring), asio::use_future);
    io.run();
    auto ours = future.get();
    // Measured after io.run() has returned, so the two rates do not compete for the processor.
    auto anchor = decode_only_rate(frame);
    fmt::print("live_client push frames via TLS connection ({} chats each): ours {:.0f} frames/s, anchor {:.0f} "
               "frames/s (decode only, in-process), ratio {:.3f}\n",
        MESSAGES_PER_FRAME, ours, anchor, anchor > 0 ? ours / anchor : 0.0);
    // Only a missing connection rate fails the program; a low ratio is reported, not judged.
    return ours > 0 ? 0 : 1;
}
