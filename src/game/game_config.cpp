#include "game/game_config.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <limits>

namespace vanto::game {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The sample contestants match the default countries of the two sides.
Json contestant(char const* display_name, char const* country_code, char const* country_name, char const* beam_color,
    char const* accent_color)
{
    return Json {
        { "displayName", display_name },
        { "countryCode", country_code },
        { "countryName", country_name },
        { "beamColor", beam_color },
        { "accentColor", accent_color },
    };
}

Json gift_rule(char const* id, char const* gift_name, char const* side)
{
    return Json {
        { "id", id },
        { "giftId", "" },
        { "giftName", gift_name },
        { "side", side },
        { "percentPerCoin", 1 },
        { "fixedPercent", 0 },
        { "maxGainPercent", 12 },
    };
}

}

GameConfig game_config_defaults()
{
    return Json {
        { "id", "game-interactive-main" },
        { "name", "Game Interactive" },
        { "template", "energy-duel" },
        { "contestants",
            {
                { "left", contestant("Rafael Costa", "PT", "Portugal", "#d71920", "#006600") },
                { "right", contestant("Lucía Fernández", "AR", "Argentina", "#59b7ff", "#f6c445") },
            } },
        { "giftRules",
            Json::array(
                { gift_rule("left-rose", "Mawar", "left"), gift_rule("right-doughnut", "Doughnut", "right") }) },
        { "targetPercent", 100 },
        { "countdownSeconds", DEFAULT_COUNTDOWN_SECONDS },
        { "autoResetSeconds", DEFAULT_AUTO_RESET_SECONDS },
        { "audio", { { "enabled", true }, { "crowdVolume", 0.18 }, { "sfxVolume", 0.42 } } },
        { "showConfetti", true },
        { "autoStartMatch", false },
    };
}

Json const* find_field(Json const& value, char const* key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::int64_t> read_integer(Json const* value)
{
    if (!value)
        return std::nullopt;
    // The parser keeps 3.0 and 1e3 as fractional numbers, so only numbers written as whole
    // values arrive here as integers.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(I64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t read_integer(Json const* value, std::int64_t fallback) { return read_integer(value).value_or(fallback); }

double read_number(Json const* value, double fallback)
{
    if (!value || !value->is_number())
        return fallback;
    return value->get<double>();
}

std::string read_text(Json const* value, std::string const& fallback)
{
    if (!value || !value->is_string())
        return fallback;
    auto trimmed = trim_white_space(value->get_ref<std::string const&>());
    if (trimmed.empty())
        return fallback;
    return std::string(trimmed);
}

bool read_flag(Json const* value) { return value && value->is_boolean() && value->get<bool>(); }

std::int64_t effective_countdown_seconds(Json const& config)
{
    auto seconds = read_integer(find_field(config, "countdownSeconds"), DEFAULT_COUNTDOWN_SECONDS);
    return std::clamp<std::int64_t>(seconds, 0, MAX_COUNTDOWN_SECONDS);
}

double effective_target_percent(Json const& config)
{
    return std::max(1.0, read_number(find_field(config, "targetPercent"), DEFAULT_TARGET_PERCENT));
}

std::optional<std::int64_t> effective_auto_reset_seconds(Json const& config)
{
    auto seconds = read_integer(find_field(config, "autoResetSeconds"), DEFAULT_AUTO_RESET_SECONDS);
    if (seconds <= 0)
        return std::nullopt;
    return seconds;
}

bool effective_auto_start_match(Json const& config) { return read_flag(find_field(config, "autoStartMatch")); }

std::optional<std::int64_t> time_after_seconds(std::int64_t now, std::int64_t seconds)
{
    std::int64_t delay = 0;
    std::int64_t at = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t { 1000 }, &delay) || __builtin_add_overflow(now, delay, &at))
        return std::nullopt;
    return at;
}

}
