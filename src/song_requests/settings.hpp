#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "song_requests/context.hpp"

#include <string>
#include <vector>

namespace vanto::song_requests {

inline constexpr char const* SONG_REQUESTS_SETTINGS_KEY = "settings";
inline constexpr char const* GROQ_MODEL = "llama-3.1-8b-instant";

// The stored settings over their defaults: every stored key is kept, missing ones take the
// default. No entry, or one that is not an object, gives the defaults.
Result<Json> load_song_request_settings(SongRequestApp const& app);

// The prefixes detection matches: the first 8 usable texts of "prefixes", trimmed and
// lower-cased, or ["request", "req"].
std::vector<std::string> song_request_prefixes(Json const& settings);

// The public view of the settings: never the key itself, only whether one is set and its
// last four characters behind eight bullets.
Json normalize_song_settings(SongRequestApp const& app, Json const& settings);

// Applies the body's fields, optionally tests the resulting key against the classifier,
// stores the settings and answers their view. Switching the feature off empties the AI queue.
Result<Json> save_song_request_settings(SongRequestApp const& app, Json const& body);

// Removes the key and switches the AI classifier off; answers the view.
Result<Json> clear_groq_api_key(SongRequestApp const& app);

// Whether "enabled" is the boolean true.
bool song_requests_enabled(Json const& settings);
// Whether "smartAiEnabled" is true and "groqApiKey" is a text that is not blank.
bool smart_ai_ready(Json const& settings);
// The trimmed key, or empty.
std::string groq_api_key_of(Json const& settings);

}
