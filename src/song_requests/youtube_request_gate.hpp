#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vanto::song_requests {

// Admits YouTube additions, each of which holds its caller (an overlay server connection and
// worker) while yt-dlp runs, for minutes when yt-dlp hangs. Without a bound, a burst of
// additions took every connection the server has, and overlays went unanswered until the
// children ended. So:
// - at most `resolutions` distinct resolutions (yt-dlp runs) go on at once;
// - at most `requests` callers are held at once, those sharing another's work included;
// - additions that ask for the same thing in flight share one resolution, and those that are
//   the same addition (same target, requester, source and mode: a retry) share one answer,
//   so that a retry neither starts yt-dlp again nor queues the track twice;
// - anything past a bound is refused at once instead of waiting.
// A cached track needs no resolution and passes the resolution bound.
class YoutubeRequestGate {
public:
    struct Limits {
        std::size_t resolutions = 3;
        std::size_t requests = 8;
    };

    struct Keys {
        // What the request resolves to (`youtube_request_key`).
        std::string resolution;
        // The whole addition: the resolution and everything else that shapes the entry.
        std::string addition;
    };

    struct Steps {
        std::function<std::optional<Json>()> cached;
        std::function<Result<Json>()> resolve;
        std::function<Result<Json>(Json track)> enqueue;
        // Hears of a step that threw; empty: nothing is logged.
        std::function<void(std::string const& line)> log;
    };

    YoutubeRequestGate();
    explicit YoutubeRequestGate(Limits limits);
    YoutubeRequestGate(YoutubeRequestGate const&) = delete;
    YoutubeRequestGate& operator=(YoutubeRequestGate const&) = delete;

    // The addition's answer, or nothing when it was refused because enough are under way.
    std::optional<Result<Json>> add(Keys const& keys, Steps const& steps);

private:
    using Answer = std::optional<Result<Json>>;

    Answer run_addition(Keys const& keys, Steps const& steps);

    Limits m_limits;
    std::mutex m_mutex;
    std::size_t m_held = 0;
    std::map<std::string, std::shared_future<Answer>> m_additions;
    std::map<std::string, std::shared_future<Result<Json>>> m_resolutions;
};

}
