/*
 * Turns queued comments into song candidates on a background thread. Each round pauses, takes a
 * batch from the shared queue, has it classified and adds the accepted answers through
 * add_song_request. Comments leave the queue before the classifier is asked and are not put back,
 * so a failed or stopped classification loses that batch. The thread holds the application only
 * weakly between its steps and ends when the application is gone or a stop is requested.
 */
#include "song_requests/ai_worker.hpp"

#include "common/text.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/groq_client.hpp"
#include "song_requests/settings.hpp"

#include <vector>

namespace vanto::song_requests {

namespace {

// The element's batch index when every condition of an accepted answer holds.
std::optional<std::size_t> accepted_index(Json const& result, std::size_t batch_size)
{
    if (!result.is_object())
        return std::nullopt;
    auto index = result.find("index");
    if (index == result.end() || !(index->is_number_integer() || index->is_number_unsigned()))
        return std::nullopt;
    // A negative number is turned away here because the unsigned read below would wrap it to a
    // huge value.
    if (index->is_number_integer() && !index->is_number_unsigned() && index->get<std::int64_t>() < 0)
        return std::nullopt;
    auto position = index->get<std::uint64_t>();
    // The index comes from the classifier and is used to look into the batch: with 3 comments only
    // 0, 1 and 2 are accepted.
    if (position >= batch_size)
        return std::nullopt;
    auto is_song = result.find("isSongRequest");
    if (is_song == result.end() || !is_song->is_boolean() || !is_song->get<bool>())
        return std::nullopt;
    auto confidence = result.find("confidence");
    // Written as a negated comparison so that a value that is not a number fails too.
    if (confidence == result.end() || !confidence->is_number() || !(confidence->get<double>() >= AI_CONFIDENCE_MIN))
        return std::nullopt;
    // The caller reads title and confidence without checking them again, so these tests must stay
    // at least as strict as those reads.
    auto title = result.find("title");
    if (title == result.end() || !title->is_string() || trim_white_space(title->get_ref<std::string const&>()).empty())
        return std::nullopt;
    return static_cast<std::size_t>(position);
}

}

void detect_song_requests_ai(SongRequestApp const& app, std::stop_token const& stop)
{
    if (stop.stop_requested())
        return;
    // A failed load ends the pass with the queue untouched, so the comments wait for a later one.
    auto settings = load_song_request_settings(app);
    if (!settings)
        return;
    // Switching the feature off empties the queue, so comments from before are not classified when
    // it is switched on again.
    if (!song_requests_enabled(*settings)) {
        if (auto pending = app.pending_ai_comments.lock())
            (*pending)->clear();
        return;
    }
    // Unlike the disabled case, the queue is kept here, and its comments can be classified once
    // the settings are ready.
    if (!smart_ai_ready(*settings))
        return;

    std::vector<Json> batch;
    {
        // The lock covers only the taking of the batch. The classifier is called after it is
        // released, so that code queueing comments does not wait for the network.
        auto pending = app.pending_ai_comments.lock();
        if (!pending)
            return;
        auto& queue = **pending;
        // Anything beyond AI_BATCH_MAX stays at the front of the queue for the next pass.
        auto taken = std::min(queue.size(), AI_BATCH_MAX);
        batch.assign(std::make_move_iterator(queue.begin()),
            std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(taken)));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (batch.empty())
        return;

    auto answer = classify_song_requests(app.groq, groq_api_key_of(*settings), batch, stop);
    if (!answer)
        app.store.log_line("classifying the AI song requests failed: " + answer.error());
    if (!answer || !answer->is_object())
        return;
    auto results = answer->find("results");
    if (results == answer->end() || !results->is_array())
        return;
    // The results may come in any order and may leave comments out, since each names its comment
    // by index. Two results with the same index are both added, so one comment can bring two
    // songs.
    for (auto const& result : *results) {
        auto index = accepted_index(result, batch.size());
        if (!index)
            continue;
        auto const& entry = batch[*index];
        auto username = string_member_or(entry, "username", "");
        // A comment without a display name is shown under its username.
        auto display_name = string_member_or(entry, "displayName", username);
        auto avatar = string_member_or(entry, "avatar", "");
        auto comment = string_member_or(entry, "message", "");
        auto artist = string_member_or(result, "artist", "");
        // The lookup on a constant object requires the key to exist and the reference requires a
        // string; accepted_index has established both.
        auto const& title = result["title"].get_ref<std::string const&>();
        // A refused add (a full list) leaves the candidate out, as the streamer would expect
        // of a full list; nothing is reported to the pages, only to the log.
        auto added = add_song_request(app,
            SongRequestInput {
                .title = title,
                .artist = artist,
                .username = username,
                .displayName = display_name,
                .profileImageUrl = avatar,
                .source = "ai",
                .status = "candidate",
                .confidence = result["confidence"].get<double>(),
                .originalComment = comment,
            });
        app.store.log_if_failed(added, "adding the AI song request candidate");
    }
}

void song_request_ai_worker(std::weak_ptr<SongRequestApp const> const& weak, std::stop_token const& stop)
{
    while (true) {
        {
            // The handle lives only in this block. Once it is released the application can be
            // destroyed, if this was the last owner.
            auto app = weak.lock();
            if (!app)
                return;
            // The clock is part of the application; holding the handle across the pause
            // keeps it alive until the pause ends, which a stop request cuts short.
            if (!app->clock().sleep_unless_stopped(AI_PASS_PAUSE, stop))
                return;
        }
        // Locked anew because the handle of the pause is gone; an empty result means the
        // application ended meanwhile and the thread has nothing left to serve.
        auto app = weak.lock();
        if (!app)
            return;
        detect_song_requests_ai(*app, stop);
    }
}

// The thread gets a weak pointer, since a shared one would keep the application alive for as long
// as the worker runs.
void spawn_ai_worker_thread(SongRequestHandle const& app)
{
    app->background->spawn([weak = std::weak_ptr<SongRequestApp const>(app)](
                               std::stop_token stop) { song_request_ai_worker(weak, stop); });
}

}
