/*
 * Runs one live session as a coroutine: it starts the client, receives events one at a time and
 * hands them to map_tiktok_event until the stream ends or the session's generation is no longer
 * current. A failed start is recorded as the status's error and ends the task; after the loop,
 * finish_tiktok_session closes the state instead. The gift streak table is local to the task and
 * turns running repeat counts into newly added gifts.
 */
#include "live_session/session_task.hpp"

#include "live_client/errors.hpp"
#include "live_session/event_mapping.hpp"
#include "live_session/session_end.hpp"

#include <chrono>
#include <fmt/format.h>
#include <vector>

namespace vanto::live_session {

namespace events = webcast::events;

// Repeat counts are running totals, so the gain is the difference from the stored count: 1, 3, 3
// and a closing 5 in one group give 1, 2, 0 and 2. Gifts of another type, or without details,
// count as 1 and leave the table alone.
std::int32_t track_gift_streak(
    GiftStreakTable& table, webcast::WebcastGiftMessage const& gift, std::int64_t now_monotonic_ms)
{
    if (!gift.gift_details || gift.gift_details->gift_type != 1)
        return 1;
    // The division drops the fraction: 59,999 ms gives 59 and stays, 60,000 ms gives 60 and goes.
    std::erase_if(table, [&](auto const& entry) {
        // Whole seconds elapsed above 59: forgotten.
        return (now_monotonic_ms - entry.second.stored_at_monotonic_ms) / 1000 > 59;
    });
    auto group = static_cast<std::uint64_t>(gift.group_id);
    std::int32_t previous = 0;
    if (auto found = table.find(group); found != table.end())
        previous = found->second.repeat_count;
    // The previous count is already read, so the closing event still gets its difference; erasing
    // lets a later streak with this id start from zero.
    if (gift.repeat_end == 1)
        table.erase(group);
    else
        table[group] = GiftStreakEntry { gift.repeat_count, now_monotonic_ms };
    // Widened to 64 bits so that the subtraction cannot overflow.
    auto added = static_cast<std::int64_t>(gift.repeat_count) - previous;
    return added > 0 ? static_cast<std::int32_t>(added) : 0;
}

live::LiveClientConfig session_client_config(LiveSessionApp const& app, std::string const& username)
{
    auto config = live::live_client_config_new(username);
    config.service = app.service;
    config.timeout = std::chrono::seconds(15);
    config.heartbeat_interval = std::chrono::seconds(10);
    config.stale_timeout = std::chrono::seconds(90);
    config.max_retries = 8;
    config.language = "id";
    config.region = "ID";
    return config;
}

namespace {

// Writes lastError and clears lastWarning, whereas a session that ends after starting leaves a
// lastWarning.
void record_start_failure(LiveSessionApp const& app, std::uint64_t generation, live::LiveClientError const& error)
{
    std::string text;
    live::live_client_error_display(error, text);
    auto locked = app.state->tiktok.lock();
    if (!locked)
        return;
    auto& state = **locked;
    if (state.generation != generation)
        return;
    set_connection_phase(state, ConnectionPhase::Error);
    state.active = false;
    if (error.kind() == live::LiveClientError::Kind::TimedOut) {
        // The client's own line names its library and counts milliseconds; the page says it in
        // the streamer's words, by this code.
        app.log(fmt::format("{}{}", CONNECT_TIMED_OUT_LOG_PREFIX, error.detail()));
        state.lastError = CONNECT_TIMED_OUT_CODE;
    } else {
        state.lastError = tiktok_connect_error(text, app.service.web_domain());
    }
    state.lastWarning.clear();
    state.updatedAt = app.now_ms();
}

}

// The parameters are taken by value because the coroutine can outlive the call that started it.
asio::awaitable<void> room_lookup_task(
    LiveSessionHandle app, std::string username, std::uint64_t generation, std::shared_ptr<SessionControl> control)
{
    // Declared first, so it is destroyed after the handle and the attachment, and it runs on each
    // way out, including the early co_return and an exception.
    struct EndOfTask {
        LiveSessionApp& app;
        SessionControl& control;
        ~EndOfTask() { app.sessions.end(control); }
    } end_of_task { *app, *control };

    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto starting = app->start_client(session_client_config(*app, username));
    auto started = co_await std::move(starting);
    if (!started) {
        record_start_failure(*app, generation, started.error());
        co_return;
    }
    auto handle = std::move(*started);
    auto attachment = control->attach(&handle.events());

    GiftStreakTable streaks;
    bool connected_seen = false;
    std::optional<std::string> last_reason;
    while (true) {
        auto event = co_await handle.receive();
        if (!event)
            break;
        // The state may have changed while the task was suspended in receive; an event that
        // arrives for a replaced session is dropped unmapped.
        if (!is_current_tiktok_session(*app, generation))
            break;
        if (std::holds_alternative<events::Connected>(*event))
            connected_seen = true;
        // Read before the event is moved into the mapping below; a later Disconnected replaces the
        // reason.
        if (auto const* disconnected = std::get_if<events::Disconnected>(&*event))
            last_reason = disconnected->reason;
        if (auto const* gift = std::get_if<events::Gift>(&*event); gift && gift->message) {
            // The count is taken first, since gift points into the event that the next call moves
            // from.
            auto count = track_gift_streak(streaks, *gift->message, app->clock().monotonic_ms());
            map_tiktok_event(*app, std::move(*event), generation, count);
        } else {
            map_tiktok_event(*app, std::move(*event), generation);
        }
        // A mapping that ended the session (the live ended, the connection gave up) closes
        // it now, so that the connection task does not live on until the next event.
        if (!is_current_tiktok_session(*app, generation))
            break;
    }

    finish_tiktok_session(*app, generation, connected_seen, std::move(last_reason));
    attachment.end();
    // Dropping the handle cancels the connection task wherever it stands.
    handle.stop();
}

}
