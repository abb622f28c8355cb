#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vanto::song_requests {

// The in-memory state of the YouTube player, held in the shared state behind the YouTube
// state lock. Nothing of it is stored on disk.
struct YoutubeState {
    std::optional<Json> current;
    std::vector<Json> queue;
    std::int64_t seq = 0;
    std::int64_t playbackSeq = 0;
    std::string lastError;
    std::optional<std::int64_t> startedAt;
    std::string activeClientId;
    std::string playbackOwner;
    std::string playbackMode = "overlay-audio";
    bool isPlaying = false;
    double currentTime = 0;
    double duration = 0;
    double audioLevel = 0;
    std::vector<double> audioBands;
    std::int64_t visualizerSeq = 0;
    std::int64_t visualsUpdatedAt = 0;
    std::string playerError;
};

// Chat events waiting for the AI classifier, oldest first.
using PendingAiComments = std::vector<Json>;

inline constexpr char const* YOUTUBE_STATE_LOCK_FAILED = "YouTube state lock failed.";

// The player at set-up: nothing playing, an empty queue, "overlay-audio" mode.
YoutubeState default_audio_player_state();

}
