/*
 * Applies one live event to the application. Connection events and viewer counts change the shared
 * TikTok state, joins are counted, kept in memory and pushed to the pages, and the other handled
 * kinds become messages through emit_tiktok_message. map_tiktok_event chooses the branch by the
 * event's type and hands over to a mapper where more than a few lines are needed. Connection and
 * viewer changes must match the current `generation`, so a session that was replaced cannot
 * overwrite the state of its successor. State changes made here happen under the TikTok lock,
 * while joins are pushed after it is released.
 */
#include "live_session/event_mapping.hpp"

#include "common/text.hpp"
#include "live_session/gift_values.hpp"
#include "live_session/message_path.hpp"
#include "live_session/payloads.hpp"
#include "live_session/session_end.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::live_session {

namespace events = webcast::events;

namespace {

// Runs `change` under the TikTok state lock when the lock works and `condition` holds;
// every change also stamps updatedAt.
template<class Condition, class Change> void change_state(LiveSessionApp const& app, Condition condition, Change change)
{
    // A failed lock drops the change without telling the caller; event handling carries on.
    auto locked = app.state->tiktok.lock();
    if (!locked)
        return;
    auto& state = **locked;
    // Tested under the same lock as the change, so no connect or disconnect can come between the
    // two.
    if (!condition(state))
        return;
    auto now = app.now_ms();
    change(state);
    state.updatedAt = now;
}

void map_connection_event(LiveSessionApp const& app, webcast::LiveEvent const& event, std::uint64_t generation)
{
    // A late Disconnected from session 7 finds generation 8 after a new connect and leaves the new
    // session's phase alone.
    auto same_generation = [generation](TikTokState const& state) { return state.generation == generation; };
    if (auto const* connected = std::get_if<events::Connected>(&event)) {
        change_state(app, same_generation, [&](TikTokState& state) {
            // An event without a room id keeps the one already stored.
            if (!connected->room_id.empty())
                state.roomId = connected->room_id;
            set_connection_phase(state, ConnectionPhase::Connected);
            state.active = true;
            state.lastError.clear();
            state.lastWarning.clear();
        });
    } else if (auto const* reconnecting = std::get_if<events::Reconnecting>(&event)) {
        auto warning = reconnecting_warning(*reconnecting);
        // `active` stays as it is during a retry, so joins and viewer counts that still arrive are
        // accepted.
        change_state(app, same_generation, [&](TikTokState& state) {
            set_connection_phase(state, ConnectionPhase::Connecting);
            state.lastWarning = warning;
        });
    } else if (auto const* disconnected = std::get_if<events::Disconnected>(&event)) {
        change_state(app, same_generation, [&](TikTokState& state) {
            set_connection_phase(state, ConnectionPhase::Disconnected);
            state.active = false;
            state.roomId.clear();
            // Without a reason the earlier warning stays, for instance the live-ended text or the
            // last retry notice.
            if (disconnected->reason)
                state.lastWarning = tiktok_connect_error(*disconnected->reason, app.service.web_domain());
        });
    } else if (std::holds_alternative<events::LiveEnded>(event)) {
        // The room id is kept here, unlike on Disconnected, which clears it.
        change_state(app, same_generation, [&](TikTokState& state) {
            set_connection_phase(state, ConnectionPhase::Disconnected);
            state.active = false;
            state.lastWarning = LIVE_ENDED_TEXT;
        });
    }
}

void map_viewer_counts(
    LiveSessionApp const& app, webcast::WebcastRoomUserSeqMessage const& message, std::uint64_t generation)
{
    // The generation alone is not enough: once the live has ended the number is unchanged but
    // `active` is false, and late counts must not revive the display.
    change_state(
        app, [generation](TikTokState const& state) { return state.generation == generation && state.active; },
        [&](TikTokState& state) {
            state.viewerCount = message.viewer_count > 0 ? message.viewer_count : 0;
            // The total never falls within a session. With a stored 120, a message of total 0 and
            // 150 viewers gives 150; a later one with 90 viewers sets viewerCount to 90 and leaves
            // the total at 150.
            auto largest = std::max({ state.totalViewerCount, message.total_user, message.viewer_count });
            state.totalViewerCount = largest > 0 ? largest : 0;
        });
}

void map_join(LiveSessionApp const& app, webcast::WebcastMemberMessage const& member)
{
    // Declared outside the block so that the push below runs without the lock.
    Json payload;
    {
        auto locked = app.state->tiktok.lock();
        if (!locked)
            return;
        auto& state = **locked;
        // Joins that arrive after a disconnect or the end of the live are neither counted nor
        // pushed.
        if (!state.active)
            return;
        auto now = app.now_ms();
        payload = build_event_user_payload(member.user.get(), now);
        // Raised and written into the payload under one lock, so two joins cannot share a number
        // and the list stays in seq order.
        state.joinSeq += 1;
        payload["seq"] = state.joinSeq;
        payload["message"] = JOIN_MESSAGE;
        state.joinCount = state.joinSeq;
        // The viewer figures are lifted to at least the number of joins: three joins before any
        // viewer report show 3. A later report may set viewerCount lower again, and the next join
        // lifts it to 4.
        state.viewerCount = std::max(state.viewerCount, state.joinSeq);
        state.totalViewerCount = std::max(state.totalViewerCount, state.joinSeq);
        // The list is bounded by JOINS_KEPT, while joinSeq and joinCount go on counting past it.
        push_bounded(state.joins, payload, JOINS_KEPT);
        state.updatedAt = now;
    }
    // A page that misses the push reads the join at its next poll.
    (void)app.emit(TIKTOK_JOIN_EVENT, payload);
}

void map_gift(LiveSessionApp const& app, webcast::WebcastGiftMessage const& gift, std::int32_t count)
{
    if (count <= 0)
        return;
    // Details may be absent. The gift is then called "Gift", has no picture, and its value is
    // looked up by that name.
    auto const* details = gift.gift_details.get();
    std::string gift_name = "Gift";
    if (details && !trim_white_space(details->gift_name).empty())
        gift_name = std::string(trim_white_space(details->gift_name));
    std::string picture;
    if (details)
        picture = first_image_url({ details->gift_image.get(), details->icon.get(), details->preview_image.get(),
            details->gift_label_icon.get() });
    // The value of a single gift. It is not multiplied by `count`, which travels separately as
    // giftCount.
    auto diamonds = gift_diamond_value(gift_name, details ? details->diamond_count : 0);

    auto actions = default_event_actions();
    actions["giftName"] = gift_name;
    actions["giftCount"] = count;
    actions["giftId"] = std::to_string(gift.gift_id);
    actions["giftImageUrl"] = picture;
    actions["diamondCount"] = diamonds;
    // Set only for the attendance gift; other gifts keep what default_event_actions gives.
    if (is_heart_me_gift(gift_name))
        actions["absent"] = true;
    emit_tiktok_message(app, "gift", gift.user.get(), "mengirim " + gift_name, std::move(actions));
}

void map_sub_notify(LiveSessionApp const& app, webcast::WebcastSubNotifyMessage const& message)
{
    // `user` is preferred and `sender` is the fallback, so the pointer passed on can be null when
    // both are missing.
    auto const* sender = message.user ? message.user.get() : message.sender.get();
    auto actions = default_event_actions();
    actions["debugEvent"] = "SubNotify";
    actions["subscribeType"] = message.subscribe_type;
    actions["subMonth"] = message.sub_month;
    actions["exhibitionType"] = message.exhibition_type;
    actions["changeType"] = message.change_type;
    actions["upgradeCount"] = message.upgrade_count;
    // The text repeats four of the values; upgradeCount is found in the actions only.
    auto text = fmt::format("SubNotify: subscribeType={}, subMonth={}, exhibitionType={}, changeType={}",
        message.subscribe_type, message.sub_month, message.exhibition_type, message.change_type);
    emit_tiktok_message(app, "subNotify", sender, std::move(text), std::move(actions));
}

void map_subscription_notify(LiveSessionApp const& app, webcast::WebcastSubscriptionNotifyMessage const& message)
{
    auto actions = default_event_actions();
    actions["debugEvent"] = "SubscriptionNotify";
    actions["exhibitionType"] = message.exhibition_type;
    emit_tiktok_message(app, "subscriptionNotify", message.user.get(),
        fmt::format("SubscriptionNotify: exhibitionType={}", message.exhibition_type), std::move(actions));
}

}

std::string reconnecting_warning(events::Reconnecting const& event)
{
    return fmt::format("Koneksi TikTok terputus, mencoba ulang {}/{} dalam {} detik.", event.attempt, event.max_retries,
        event.delay_secs);
}

// Takes the event by value because the chat branch moves text out of it. A missing message is
// treated by kind: joins, follows and shares still count without one, while viewer counts, chats,
// likes, gifts and subscription notices are dropped.
void map_tiktok_event(LiveSessionApp const& app, webcast::LiveEvent event, std::uint64_t generation,
    std::optional<std::int32_t> gift_count)
{
    if (std::holds_alternative<events::Connected>(event) || std::holds_alternative<events::Reconnecting>(event)
        || std::holds_alternative<events::Disconnected>(event) || std::holds_alternative<events::LiveEnded>(event)) {
        map_connection_event(app, event, generation);
        return;
    }
    if (auto* seq = std::get_if<events::RoomUserSeq>(&event)) {
        if (seq->message)
            map_viewer_counts(app, *seq->message, generation);
        return;
    }
    if (auto* join = std::get_if<events::Join>(&event)) {
        // Stands in for a missing message, so the join still gets its seq and raises the counters.
        webcast::WebcastMemberMessage empty;
        map_join(app, join->message ? *join->message : empty);
        return;
    }
    if (auto* chat = std::get_if<events::Chat>(&event)) {
        if (!chat->message)
            return;
        // The comment is moved out of the message, so nothing after this call may read it.
        emit_tiktok_message(
            app, "message", chat->message->user.get(), std::move(chat->message->comment), default_event_actions());
        return;
    }
    if (auto* like = std::get_if<events::Like>(&event)) {
        if (!like->message)
            return;
        auto actions = default_event_actions();
        // Values below 2, zero and negative ones included, count as one like: 0 gives 1 and 15
        // stays 15.
        actions["likeCount"] = like->message->like_count >= 2 ? like->message->like_count : 1;
        emit_tiktok_message(app, "like", like->message->user.get(), "menyukai live", std::move(actions));
        return;
    }
    if (auto* follow = std::get_if<events::Follow>(&event)) {
        auto actions = default_event_actions();
        actions["followed"] = true;
        // A null user is passed on when the message is missing; the follow is still announced.
        emit_tiktok_message(app, "follow", follow->message ? follow->message->user.get() : nullptr,
            "mulai mengikuti live", std::move(actions));
        return;
    }
    if (auto* share = std::get_if<events::Share>(&event)) {
        auto actions = default_event_actions();
        actions["shared"] = true;
        emit_tiktok_message(
            app, "share", share->message ? share->message->user.get() : nullptr, "membagikan live", std::move(actions));
        return;
    }
    if (auto* gift = std::get_if<events::Gift>(&event)) {
        // No count means one gift, but a given 0 is kept as 0 and makes map_gift return without a
        // message.
        if (gift->message)
            map_gift(app, *gift->message, gift_count.value_or(1));
        return;
    }
    if (auto* sub = std::get_if<events::SubNotify>(&event)) {
        if (sub->message)
            map_sub_notify(app, *sub->message);
        return;
    }
    if (auto* subscription = std::get_if<events::SubscriptionNotify>(&event)) {
        if (subscription->message)
            map_subscription_notify(app, *subscription->message);
    }
}

}
