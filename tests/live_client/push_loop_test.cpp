#include "fakes/push_frames.hpp"
#include "live_client/push_loop.hpp"
#include "live_client/ws_frame.hpp"
#include "webcast/envelopes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vanto::live {
namespace {

TEST(PushFrames, SentFramesCarryTheirTypes)
{
    auto heartbeat = build_heartbeat_frame("7001");
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(fakes::payload_type_of(*heartbeat), "hb");
    auto enter = build_enter_room_frame("+7001");
    ASSERT_TRUE(enter);
    EXPECT_EQ(fakes::payload_type_of(*enter), "im_enter_room");
    auto ack = webcast::decode_push_frame(build_ack_frame(77, "ext"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload_type, "ack");
    EXPECT_EQ(ack->log_id, 77);
    EXPECT_EQ(ack->payload, "ext");
    for (auto const* bad : { "", "12a", "18446744073709551616", "-1" }) {
        auto refused = build_heartbeat_frame(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().text().starts_with("invalid response: room_id parse u64: "))
            << refused.error().text();
    }
}

TEST(PushFrames, GunzipOnlyWhatStartsWithTheMagic)
{
    EXPECT_EQ(gunzip_payload(fakes::gzip("hello")).value(), "hello");
    EXPECT_EQ(gunzip_payload("plain").value(), "plain");
    EXPECT_EQ(gunzip_payload("\x1f").value(), "\x1f");
    auto broken = gunzip_payload(std::string("\x1f\x8b\x08\x00garbage", 11));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("decode: gzip: ")) << broken.error().text();
}

TEST(PushFrames, BatchGivesAckAndEventsInOrder)
{
    std::vector<std::string> logged;
    LiveServiceSettings service;
    service.log = [&](LogLevel, std::string_view, std::string_view text) { logged.emplace_back(text); };
    fakes::ScriptedResponse response { { { "WebcastChatMessage", fakes::chat_payload("ann", "one") },
                                           { "WebcastLikeMessage", fakes::like_payload("bob", 5) },
                                           { "WebcastNoSuchMessage", "zz" } },
        true, "ext-1" };
    for (bool compress : { true, false }) {
        auto result = handle_push_frame(fakes::msg_frame(response, compress, 42), service);
        ASSERT_TRUE(result.ack);
        auto ack = webcast::decode_push_frame(*result.ack);
        EXPECT_EQ(ack->log_id, 42);
        EXPECT_EQ(ack->payload, "ext-1");
        ASSERT_EQ(result.events.size(), 3u);
        ASSERT_TRUE(std::holds_alternative<webcast::events::Chat>(result.events[0]));
        EXPECT_EQ(std::get<webcast::events::Chat>(result.events[0]).message->comment, "one");
        ASSERT_TRUE(std::holds_alternative<webcast::events::Like>(result.events[1]));
        EXPECT_EQ(std::get<webcast::events::Like>(result.events[1]).message->like_count, 5);
        EXPECT_TRUE(std::holds_alternative<webcast::events::Unknown>(result.events[2]));
    }
    response.internal_ext.clear();
    EXPECT_FALSE(handle_push_frame(fakes::msg_frame(response, false), service).ack) << "no ack without internal_ext";

    logged.clear();
    EXPECT_TRUE(handle_push_frame(fakes::push_frame("hb", ""), service).events.empty());
    EXPECT_TRUE(handle_push_frame(fakes::push_frame("im_enter_room_resp", ""), service).events.empty());
    EXPECT_TRUE(handle_push_frame(fakes::push_frame("other", ""), service).events.empty());
    auto broken = handle_push_frame("\xff\xff\xff", service);
    EXPECT_FALSE(broken.is_push_frame);
    auto bad_gzip = handle_push_frame(fakes::push_frame("msg", std::string("\x1f\x8b\x00", 3)), service);
    EXPECT_TRUE(bad_gzip.events.empty());
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0], "heartbeat response");
    EXPECT_EQ(logged[1], "room entry confirmed");
    EXPECT_EQ(logged[2], "unhandled payload type: other");
    EXPECT_TRUE(logged[3].starts_with("frame processing error: protobuf decode: ")) << logged[3];
    EXPECT_TRUE(logged[4].starts_with("frame processing error: decode: gzip: ")) << logged[4];
}

// A batch that has arrived when the stale deadline has passed too, as after a long stall of
// the machine: the batch is handled, and the session ends as stale only after it. Whichever way
// the loop picks among what is ready, the batch's chat event reaches the channel.
TEST(PushFrames, ABatchWaitingWhenTheDeadlinePassesIsHandledBeforeTheStaleEnd)
{
    fakes::ScriptedResponse batch { { { "WebcastChatMessage", fakes::chat_payload("ann", "late") } }, false, {} };
    auto frame = encode_ws_frame(WsOpcode::Binary, fakes::msg_frame(batch, false), std::nullopt);
    // The loop picks at random among what is ready: enough runs that a pick of the stale end
    // over the waiting batch would show.
    for (int run = 0; run < 32; ++run) {
        SCOPED_TRACE(run);
        asio::io_context io;
        tcp::acceptor acceptor(io, { asio::ip::address_v4::loopback(), 0 });
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        // Held open and silent: the only data is the batch already received.
        auto server = acceptor.accept();
        WsConnection ws(std::move(client));
        ws.preload(frame);
        auto channel = std::make_shared<LiveEventChannel>(io, 256);
        std::vector<std::string> logged;
        LiveServiceSettings service;
        service.log = [&](LogLevel, std::string_view, std::string_view text) { logged.emplace_back(text); };
        // A stale time-out of zero has the deadline passed at the loop's first look, when the
        // batch is already waiting; the heartbeat is not due.
        auto ended = asio::co_spawn(io,
            run_ws_loop(std::move(ws), "7001", std::chrono::seconds(10), std::chrono::nanoseconds(0), channel, service),
            asio::use_future);
        io.run();
        ASSERT_TRUE(ended.get());
        LiveEvent event;
        ASSERT_TRUE(channel->try_receive([&](boost::system::error_code, LiveEvent received) {
            event = std::move(received);
        })) << "the batch was dropped; logged: "
            << ::testing::PrintToString(logged);
        ASSERT_TRUE(std::holds_alternative<webcast::events::Chat>(event));
        EXPECT_EQ(std::get<webcast::events::Chat>(event).message->comment, "late");
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "stale: no data for 0s, closing");
    }
}

}
}
