#pragma once

#include "common/json.hpp"
#include "common/saturating.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vanto::game {

// A battle's configuration belongs to the game page: the server keeps it exactly as it came
// (whatever its JSON kind) and reads only the four settings below from it.
using GameConfig = Json;

// A fresh default configuration on every call.
GameConfig game_config_defaults();

// The game reads its fields with the member readers of common/json.hpp: integers written as
// such (integer_member_if_written_integer), any number (number_member_or), texts trimmed with a
// blank one counting as absent (string_member_trimmed_or), and only true as a set flag
// (bool_member_is_true).

inline constexpr std::int64_t DEFAULT_COUNTDOWN_SECONDS = 3;
inline constexpr std::int64_t MAX_COUNTDOWN_SECONDS = 10;
inline constexpr double DEFAULT_TARGET_PERCENT = 100;
inline constexpr std::int64_t DEFAULT_AUTO_RESET_SECONDS = 10;

// The settings as the server applies them, from any configuration value.
std::int64_t effective_countdown_seconds(Json const& config);
double effective_target_percent(Json const& config);
// The seconds from a win to the automatic reset; none when the setting is 0 or below.
std::optional<std::int64_t> effective_auto_reset_seconds(Json const& config);
bool effective_auto_start_match(Json const& config);

// now + seconds × 1000, or none when that leaves the signed 64-bit range.
std::optional<std::int64_t> time_after_seconds(std::int64_t now, std::int64_t seconds);

}
