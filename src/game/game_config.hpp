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

// The reading rules every read of the game follows. A field is found only in an object.
Json const* find_field(Json const& value, char const* key);
// A number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> read_integer(Json const* value);
std::int64_t read_integer(Json const* value, std::int64_t fallback);
// Any JSON number, as a double.
double read_number(Json const* value, double fallback);
// A text trimmed of Unicode white space; an empty result counts as absent.
std::string read_text(Json const* value, std::string const& fallback);
// Only the JSON value true is set.
bool read_flag(Json const* value);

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
