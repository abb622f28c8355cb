/*
 * Builds the starting player state purely from the struct's member defaults.
 */
#include "song_requests/player_state.hpp"

namespace vanto::song_requests {

YoutubeState default_audio_player_state() { return YoutubeState {}; }

}
