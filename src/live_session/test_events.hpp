#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_app.hpp"

#include <string>
#include <string_view>

namespace vanto::live_session {

// The overlay targets whose test also adds a test join.
bool test_target_adds_join(std::string_view target);

// The default event type of a target ("message" for any target not in the table).
std::string_view test_target_event_type(std::string_view target);

// One app event from a fixed test user for an overlay target, numbered, kept, counted and
// stored like a received event (not pushed to the pages, not offered to song requests).
Result<Json> push_tiktok_test_event_body(LiveSessionApp const& app, std::string target, Json const& options);

}
