/*
 * Runs one open WebSocket session: it enters the room, keeps the heartbeat going, answers pings,
 * acknowledges batches and passes decoded events to the channel until the stream ends, fails or
 * falls silent. run_ws_loop runs two coroutines side by side: read_items reads the socket, and
 * converse does the sending and takes each received item from the ItemSlot they share. The slot
 * has no lock, so the two must not run at the same moment on different threads. handle_push_frame
 * only decodes and logs; it returns the acknowledgement and the events for converse to send.
 */
#include "live_client/push_loop.hpp"

#include "live_client/detail/random.hpp"
#include "webcast/envelopes.hpp"
#include "webcast/frames.hpp"
#include "webcast/method_mapper.hpp"

#include <deque>
#include <fmt/format.h>

namespace vanto::live {

namespace {

using Clock = std::chrono::steady_clock;
using ReadItem = std::expected<std::optional<WsMessage>, std::string>;

// The explicit size keeps zero bytes inside the frame.
std::string bytes_text(webcast::FrameBytes const& bytes)
{
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

void push_log(LiveServiceSettings const& service, LogLevel level, std::string_view text)
{
    emit_log(service, level, LOG_TARGET_CONNECTION, text);
}

// Between the reader and the loop: at most one item waits, so the loop decides when the
// socket is read again and a full event channel also stops reading.
struct ItemSlot {
    std::deque<ReadItem> items;
    // The timers serve as signals: one side waits on its timer and the other cancels that wait. A
    // cancel reaches only a wait already under way, so both sides look at `items` before they
    // sleep and again after they wake.
    asio::steady_timer loop_wake;
    asio::steady_timer reader_wake;

    explicit ItemSlot(asio::any_io_executor executor)
        : loop_wake(executor)
        , reader_wake(executor)
    {
    }
};

asio::awaitable<void> read_items(WsConnection& ws, ItemSlot& slot)
{
    while (true) {
        while (!slot.items.empty()) {
            slot.reader_wake.expires_at(Clock::time_point::max());
            co_await slot.reader_wake.async_wait(use_tuple);
        }
        auto item = co_await ws.read();
        // A read error, an ended stream (an empty optional) and a Close message are all final, and
        // the socket is not read after them.
        bool last = !item || !*item || (*item)->kind == WsMessageKind::Close;
        slot.items.push_back(std::move(item));
        slot.loop_wake.cancel();
        if (last)
            break;
    }
    // The loop ends on the last item; until then this branch must not end the wait. Wake-ups
    // from the loop are not errors; only the cancellation of this branch ends it.
    while (true) {
        // In the tuple form a cancelled timer returns instead of throwing, hence the loop. Once
        // the branch itself is cancelled, the next co_await throws and ends it.
        slot.reader_wake.expires_at(Clock::time_point::max());
        co_await slot.reader_wake.async_wait(use_tuple);
    }
}

enum class Ready { Tick, Stale, Item };

// An error is returned only for an opening frame that cannot be built or sent. Once the loop runs,
// every return gives `end`, so the caller still learns whether a push frame arrived before the
// session broke off.
asio::awaitable<LiveResult<WsLoopEnd>> converse(WsConnection& ws, ItemSlot& slot, std::string room_id,
    std::chrono::nanoseconds heartbeat_interval, std::chrono::nanoseconds stale_timeout,
    std::shared_ptr<LiveEventChannel> sender, LiveServiceSettings const& service)
{
    WsLoopEnd end;
    auto heartbeat = build_heartbeat_frame(room_id);
    if (!heartbeat)
        co_return std::unexpected(heartbeat.error());
    if (auto error = co_await ws.send(WsOpcode::Binary, *heartbeat))
        co_return fail_live(LiveClientError::websocket(error.message()));
    auto enter_room = build_enter_room_frame(room_id);
    if (!enter_room)
        co_return std::unexpected(enter_room.error());
    if (auto error = co_await ws.send(WsOpcode::Binary, *enter_room))
        co_return fail_live(LiveClientError::websocket(error.message()));

    auto interval = std::chrono::duration_cast<Clock::duration>(heartbeat_interval);
    auto stale = std::chrono::duration_cast<Clock::duration>(stale_timeout);
    // The first tick is due at once and taken here, so the next heartbeat is one interval out.
    auto next_tick = Clock::now() + interval;
    auto stale_deadline = Clock::now() + stale;

    while (true) {
        std::vector<Ready> ready;
        auto now = Clock::now();
        if (now >= next_tick)
            ready.push_back(Ready::Tick);
        // An item already received is data: the connection is not stale while one waits, and
        // ending here would drop the batch it carries.
        if (now >= stale_deadline && slot.items.empty())
            ready.push_back(Ready::Stale);
        if (!slot.items.empty())
            ready.push_back(Ready::Item);
        if (ready.empty()) {
            // The sleep lasts until the nearer deadline, or until the reader puts in an item and
            // cancels it. The next round works out afresh what is ready.
            slot.loop_wake.expires_at(std::min(next_tick, stale_deadline));
            co_await slot.loop_wake.async_wait(use_tuple);
            continue;
        }
        // No branch is favoured when several are ready at once.
        std::uniform_int_distribution<std::size_t> pick(0, ready.size() - 1);
        // A tick or an item that is not picked stays ready for the next round. Stale may lapse, if
        // an item arrives in the meantime.
        switch (ready[pick(detail::thread_random())]) {
        case Ready::Tick: {
            // Adding to the old due time keeps the rhythm. With a 10 s interval and a loop held up
            // from before 10 s until 35 s, the ticks of 10, 20 and 30 s follow at once and the
            // next is due at 40 s.
            next_tick += interval;
            auto frame = build_heartbeat_frame(room_id);
            auto error = frame ? co_await ws.send(WsOpcode::Binary, *frame) : boost::system::error_code {};
            if (error) {
                push_log(service, LogLevel::Error, fmt::format("heartbeat send failed: {}", error.message()));
                co_return end;
            }
            push_log(service, LogLevel::Debug, "heartbeat sent");
            break;
        }
        case Ready::Stale:
            push_log(
                service, LogLevel::Info, fmt::format("stale: no data for {}, closing", duration_text(stale_timeout)));
            co_return end;
        case Ready::Item: {
            auto item = std::move(slot.items.front());
            slot.items.pop_front();
            // The slot is empty by now, so the woken reader can fetch the next message while this
            // one is handled.
            slot.reader_wake.cancel();
            // Every message restarts the stale time, even a ping or a kind that is ignored below.
            stale_deadline = Clock::now() + stale;
            // The item has three layers: an error text, an empty optional for the end of the
            // stream, and the message itself.
            if (!item) {
                push_log(service, LogLevel::Error, fmt::format("websocket read error: {}", item.error()));
                co_return end;
            }
            if (!*item) {
                push_log(service, LogLevel::Info, "websocket stream ended");
                co_return end;
            }
            auto& message = **item;
            if (message.kind == WsMessageKind::Close) {
                push_log(service, LogLevel::Info, "server sent close frame");
                co_return end;
            }
            // The Pong returns the Ping's payload, as the WebSocket protocol demands.
            if (message.kind == WsMessageKind::Ping) {
                co_await ws.send(WsOpcode::Pong, message.payload);
                break;
            }
            if (message.kind != WsMessageKind::Binary)
                break;
            auto result = handle_push_frame(message.payload, service);
            // Once set, the flag stays set for the session; connect_with_retry uses it to start
            // its attempt count afresh.
            end.received_push_frame = end.received_push_frame || result.is_push_frame;
            // The acknowledgement goes out before the events, so a full channel, on which
            // async_send waits, does not hold it back.
            if (result.ack)
                co_await ws.send(WsOpcode::Binary, *result.ack);
            for (auto& event : result.events) {
                // A closed channel drops the event; the loop carries on.
                co_await sender->async_send(boost::system::error_code {}, std::move(event), use_tuple);
            }
            break;
        }
        }
    }
}

}

LiveResult<std::string> build_heartbeat_frame(std::string_view room_id)
{
    auto frame = webcast::build_heartbeat_frame(room_id);
    if (!frame)
        return fail_live(LiveClientError::invalid_response(frame.error().text()));
    return bytes_text(*frame);
}

LiveResult<std::string> build_enter_room_frame(std::string_view room_id)
{
    auto frame = webcast::build_enter_room_frame(room_id);
    if (!frame)
        return fail_live(LiveClientError::invalid_response(frame.error().text()));
    return bytes_text(*frame);
}

std::string build_ack_frame(std::uint64_t log_id, std::string_view internal_ext)
{
    return bytes_text(webcast::build_ack_frame(log_id, internal_ext));
}

// The payload's own bytes decide whether it is inflated. One that is not gzip is copied unchanged,
// so a caller need not know which form arrived.
LiveResult<std::string> gunzip_payload(std::string_view payload)
{
    if (!webcast::is_gzip_payload(payload))
        return std::string(payload);
    auto inflated = webcast::gunzip_payload(payload);
    if (!inflated)
        return fail_live(LiveClientError::decode(inflated.error().text()));
    return std::move(*inflated);
}

// Has no error result: a frame that cannot be processed is logged, and what was filled in so far
// is returned.
PushFrameResult handle_push_frame(std::string_view bytes, LiveServiceSettings const& service)
{
    PushFrameResult result;
    // This moves `result` out, so each call must be the function's return value, with `result`
    // left alone afterwards.
    auto frame_error = [&](LiveClientError const& error) {
        push_log(service, LogLevel::Warn, fmt::format("frame processing error: {}", error.text()));
        return std::move(result);
    };
    auto frame = webcast::decode_push_frame(bytes);
    if (!frame)
        return frame_error(LiveClientError::protobuf_decode(frame.error().text()));
    // Set as soon as the envelope decodes, so heartbeat answers count too, and so does a frame
    // whose payload later fails to inflate or decode.
    result.is_push_frame = true;
    auto const& type = frame->payload_type;
    if (type == "hb") {
        push_log(service, LogLevel::Debug, "heartbeat response");
        return result;
    }
    if (type == "im_enter_room_resp") {
        push_log(service, LogLevel::Info, "room entry confirmed");
        return result;
    }
    // The type is text from the network, so it is escaped before it enters the log.
    if (type != "msg") {
        push_log(
            service, LogLevel::Debug, fmt::format("unhandled payload type: {}", webcast::escape_for_diagnostic(type)));
        return result;
    }
    auto inflated = gunzip_payload(frame->payload);
    if (!inflated)
        return frame_error(inflated.error());
    auto response = webcast::decode_webcast_response(*inflated);
    if (!response)
        return frame_error(LiveClientError::protobuf_decode(response.error().text()));
    if (response->needs_ack && !response->internal_ext.empty())
        result.ack = build_ack_frame(static_cast<std::uint64_t>(frame->log_id), response->internal_ext);
    // Events keep the order of their messages, and one message may add several.
    for (auto const& message : response->messages) {
        for (auto& event : webcast::map_webcast_message(message.type, message.payload))
            result.events.push_back(std::move(event));
    }
    return result;
}

// Owns the connection and the slot, to which both coroutines hold references, so this frame has to
// outlast them.
asio::awaitable<LiveResult<WsLoopEnd>> run_ws_loop(WsConnection ws, std::string room_id,
    std::chrono::nanoseconds heartbeat_interval, std::chrono::nanoseconds stale_timeout,
    std::shared_ptr<LiveEventChannel> sender, LiveServiceSettings service)
{
    using namespace asio::experimental::awaitable_operators;
    push_log(service, LogLevel::Info, "websocket connected");
    ItemSlot slot(co_await asio::this_coro::executor);
    // The reader never ends first: when the conversation ends, the reader is cancelled.
    auto conversation = read_items(ws, slot)
        || converse(ws, slot, std::move(room_id), heartbeat_interval, stale_timeout, std::move(sender), service);
    // The operator cancels the branch that is still running and waits for it to finish, so nothing
    // is using `ws` when it is closed below.
    auto outcome = co_await std::move(conversation);
    ws.close();
    // Index 1 is the second operand, converse, and its value or error is passed on unchanged.
    if (outcome.index() == 1)
        co_return std::move(std::get<1>(outcome));
    co_return WsLoopEnd {};
}

}
