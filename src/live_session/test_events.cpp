#include "live_session/test_events.hpp"

#include "common/text.hpp"
#include "live_session/gift_values.hpp"
#include "live_session/message_path.hpp"
#include "live_session/payloads.hpp"
#include "store/live_events.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <new>
#include <utility>

namespace vanto::live_session {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> TARGET_EVENT_TYPES { {
    { "gift-alert", "gift" },
    { "game-interactive", "gift" },
    { "gifter-stage-highlight", "gift" },
    { "gift-stage-interactive", "message" },
    { "like-alert", "like" },
    { "like-scatter", "like" },
    { "share-test", "share" },
    { "follow-alert", "follow" },
    { "absen-heart-me", "absent" },
    { "superfan-overlay", "superFan" },
    { "join-info", "message" },
    { "viewer-counter", "message" },
    { "chat-highlight", "message" },
} };

// How long a test waits for its event's commit before it answers that the event is not
// stored yet.
constexpr auto TEST_EVENT_STORE_WAIT = std::chrono::seconds(5);

// The reply of a test event the pages were sent but the database did not take: the streamer
// sees the event in the overlays and must not be told it is stored.
constexpr std::string_view TEST_EVENT_NOT_STORED = "test-event-not-stored";
constexpr std::string_view TEST_EVENT_NOT_STORED_TEXT
    = "Event tes sudah dikirim ke overlay, tetapi tidak tersimpan di database.";
// The database file was removed or replaced while the program ran: nothing is stored until it
// starts again, and the streamer is told which file.
constexpr std::string_view DATABASE_FILE_MOVED = "database-file-moved";
constexpr std::string_view DATABASE_FILE_MOVED_TEXT
    = "Event tes sudah dikirim ke overlay, tetapi tidak tersimpan: file database {} dihapus atau diganti saat aplikasi "
      "berjalan. Mulai ulang aplikasi agar event tersimpan lagi.";
constexpr std::string_view TEST_EVENT_STORE_TIMEOUT = "test-event-store-timeout";
constexpr std::string_view TEST_EVENT_STORE_TIMEOUT_TEXT
    = "Event tes sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik.";

constexpr std::array<std::string_view, 7> ACCEPTED_EVENT_TYPES { "message", "gift", "like", "follow", "share", "absent",
    "superFan" };

struct TestEventBody {
    std::string message;
    Json actions;
};

TestEventBody build_test_body(std::string_view event_type, std::string_view target, Json const& options)
{
    TestEventBody body { {}, default_event_actions() };
    auto& actions = body.actions;
    if (event_type == "gift") {
        auto gift_name = string_member_trimmed_or_empty(options, "giftName");
        if (gift_name.empty())
            gift_name = "Gift";
        auto count = integer_member_if_written_integer(options, "giftCount").value_or(1);
        auto requested_diamonds = integer_member_if_written_integer(options, "diamondCount").value_or(0);
        actions["giftName"] = gift_name;
        actions["giftCount"] = count < 1 ? 1 : count;
        actions["giftId"] = string_member_trimmed_or_empty(options, "giftId");
        actions["giftImageUrl"] = string_member_trimmed_or_empty(options, "giftImageUrl");
        actions["diamondCount"] = gift_diamond_value(gift_name, requested_diamonds);
        if (is_heart_me_gift(gift_name))
            actions["absent"] = true;
        body.message = "mengirim " + gift_name;
    } else if (event_type == "like") {
        actions["likeCount"] = integer_member_if_written_integer(options, "likeCount").value_or(120);
        body.message = "menyukai live";
    } else if (event_type == "share") {
        actions["shared"] = true;
        body.message = "membagikan live";
    } else if (event_type == "follow") {
        actions["followed"] = true;
        body.message = "mulai mengikuti live";
    } else if (event_type == "absent") {
        actions["absent"] = true;
        body.message = "Hadir di live";
    } else if (event_type == "superFan") {
        body.message = "bergabung sebagai Superfan";
    } else {
        if (target == "absen-heart-me")
            actions["absent"] = true;
        body.message = "Halo dari desktop-native test";
    }
    return body;
}

Json test_user(std::string_view target, std::int64_t t)
{
    return Json {
        { "id", fmt::format("{}-{}", target, t) },
        { "username", fmt::format("vanto_{}", t % 999) },
        { "displayName", "VANTO Test" },
        { "avatar", "/vanto-logo.png" },
        { "badgeLevelUser", 8 },
        { "badgeImageUrl", "" },
        { "time", utc_time_of_day(t) },
        { "receivedAt", t },
    };
}

}

bool test_target_adds_join(std::string_view target)
{
    return target == "join-info" || target == "viewer-counter" || target == "gift-stage-interactive"
        || target == "gifter-stage-highlight";
}

std::string_view test_target_event_type(std::string_view target)
{
    for (auto const& [name, event_type] : TARGET_EVENT_TYPES) {
        if (name == target)
            return event_type;
    }
    return "message";
}

Result<Json> push_tiktok_test_event_body(LiveSessionApp const& app, std::string target, Json const& given_options)
{
    if (trim_white_space(target).empty())
        target = "chat-box";
    Json options = given_options.is_object() ? given_options : Json::object();
    auto requested = string_member_trimmed_or_empty(options, "eventType");
    std::string event_type(test_target_event_type(target));
    if (std::ranges::find(ACCEPTED_EVENT_TYPES, requested) != ACCEPTED_EVENT_TYPES.end())
        event_type = requested;

    auto body = build_test_body(event_type, target, options);
    auto t = app.now_ms();
    auto user = test_user(target, t);
    auto& session_state = *app.state;
    // As on the message path: with the live session key set, neither the dock's session nor
    // its highest stored seq is used, so neither is read.
    bool key_is_set = false;
    {
        auto locked = TRY(session_state.tiktok.lock());
        key_is_set = !trim_white_space(locked->liveSessionKey).empty();
    }
    std::string session_id;
    std::int64_t stored_max = 0;
    if (!key_is_set) {
        session_id = get_active_dock_session(session_state).value_or(fallback_dock_session(app));
        stored_max = store::max_live_event_seq(session_state.reading_store(), session_id).value_or(0);
    }

    // Everything the event adds is made before the lock, and what is added under it is taken
    // back when it runs out of memory there: a holder that unwinds would leave the lock failed
    // for the rest of the run, and a half-added event would be numbered but never stored.
    auto payload = std::make_shared<Json>(user);
    (*payload)["seq"] = 0;
    (*payload)["eventType"] = event_type;
    (*payload)["testTarget"] = target;
    (*payload)["manualHighlight"] = target == "chat-highlight";
    (*payload)["message"] = body.message;
    (*payload)["actions"] = body.actions;
    bool const adds_join = test_target_adds_join(target);
    Json join;
    if (adds_join) {
        join = user;
        join["seq"] = 0;
        join["testTarget"] = target;
        join["message"] = "bergabung ke live";
    }
    std::string storage_session;
    std::int64_t seq = 0;
    std::int64_t join_seq = 0;
    store::LiveEventWriter::Ticket stored = 0;
    bool ran_out = false;
    {
        auto locked = TRY(session_state.tiktok.lock());
        auto& state = *locked;
        bool const adopts_session = trim_white_space(state.liveSessionKey).empty();
        auto const message_seq = (adopts_session ? std::max(state.messageSeq, stored_max) : state.messageSeq) + 1;
        auto const next_join_seq = state.joinSeq + 1;
        std::size_t added = 0;
        try {
            auto& total = state.eventTotals[event_type];
            storage_session = adopts_session ? session_id : state.liveSessionKey;
            (*payload)["seq"] = message_seq;
            state.messages.push_back(std::shared_ptr<Json const>(payload));
            ++added;
            if (adds_join) {
                join["seq"] = next_join_seq;
                state.joins.push_back(std::move(join));
                ++added;
            }
            // Handed over under the lock, so that a clear cannot fall between numbering and
            // storing.
            stored = app.event_writer->hand_over_awaited(store::PendingLiveEvent {
                storage_session, message_seq, event_type, payload, t, state.messages.back_text() });
            // Nothing below allocates.
            total += 1;
        } catch (std::bad_alloc const&) {
            ran_out = true;
            if (added > 0)
                state.messages.pop_back();
            if (added > 1)
                state.joins.pop_back();
        }
        if (!ran_out) {
            if (adopts_session) {
                state.liveSessionKey.swap(session_id);
                state.messagesCoverFrom = message_seq;
            }
            state.messageSeq = message_seq;
            seq = message_seq;
            state.lastMessageAt = t;
            state.messageCount = state.messageSeq;
            while (state.messages.size() > MESSAGES_KEPT)
                state.messages.pop_front();
            if (adds_join) {
                state.joinSeq = next_join_seq;
                state.joinCount = state.joinSeq;
                state.viewerCount = state.joinSeq;
                state.totalViewerCount = std::max(state.totalViewerCount, state.joinSeq);
                while (state.joins.size() > JOINS_KEPT)
                    state.joins.pop_front();
            }
            state.updatedAt = t;
            join_seq = state.joinSeq;
        }
    }
    if (ran_out)
        throw std::bad_alloc();

    app.state->store().log_if_failed(record_active_dock_session(app, storage_session, "", DockRecordWriter::Program),
        "recording the dock's active session");
    // The reply tells the streamer the event is there, so it waits for the event's commit;
    // concurrent tests ride in the same batch. The writer logs why a store failed.
    Json reply {
        { "eventType", event_type },
        { "events", 1 },
        { "latestJoinSeq", join_seq },
        { "latestSeq", seq },
        { "ok", true },
        { "target", target },
    };
    switch (app.event_writer->wait_stored(stored, TEST_EVENT_STORE_WAIT)) {
    case store::LiveEventWriter::Outcome::Stored:
        break;
    case store::LiveEventWriter::Outcome::GivenUp:
        reply["ok"] = false;
        reply["error"] = TEST_EVENT_NOT_STORED;
        reply["message"] = TEST_EVENT_NOT_STORED_TEXT;
        break;
    case store::LiveEventWriter::Outcome::FileMoved:
        reply["ok"] = false;
        reply["error"] = DATABASE_FILE_MOVED;
        reply["message"] = fmt::format(fmt::runtime(DATABASE_FILE_MOVED_TEXT), app.event_writer->moved_file().string());
        break;
    case store::LiveEventWriter::Outcome::TimedOut:
        reply["ok"] = false;
        reply["error"] = TEST_EVENT_STORE_TIMEOUT;
        reply["message"] = TEST_EVENT_STORE_TIMEOUT_TEXT;
        break;
    }
    return reply;
}

}
