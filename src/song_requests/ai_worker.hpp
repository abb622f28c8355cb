#pragma once

#include "common/json.hpp"
#include "common/process_stop.hpp"
#include "song_requests/context.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

namespace vanto::song_requests {

inline constexpr std::chrono::milliseconds AI_PASS_PAUSE { 5'000 };
inline constexpr std::size_t AI_BATCH_MAX = 20;
inline constexpr double AI_CONFIDENCE_MIN = 0.75;

// One pass: takes up to 20 of the oldest queued comments, asks the classifier about them
// and adds each confident answer as a "candidate". Reports nothing; a classifier failure
// loses the batch. A stop requested before the pass leaves the queue alone; one requested
// while the classifier is asked ends the wait at once and loses the batch.
void detect_song_requests_ai(SongRequestApp const& app, std::stop_token const& stop = process_stop_token());

// The AI worker thread's body: pause 5 s, run a pass, for as long as the application lives
// and no stop is requested.
void song_request_ai_worker(std::weak_ptr<SongRequestApp const> const& app, std::stop_token const& stop);

// Starts the worker on a thread of the handle's background group, which ends it.
void spawn_ai_worker_thread(SongRequestHandle const& app);

}
