#include "game/game_config.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace vanto::game {

namespace {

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

std::int64_t effective_countdown_seconds(Json const& config)
{
    auto seconds = integer_member_written_or(config, "countdownSeconds", DEFAULT_COUNTDOWN_SECONDS);
    return std::clamp<std::int64_t>(seconds, 0, MAX_COUNTDOWN_SECONDS);
}

double effective_target_percent(Json const& config)
{
    return std::max(1.0, number_member_or(config, "targetPercent", DEFAULT_TARGET_PERCENT));
}

std::optional<std::int64_t> effective_auto_reset_seconds(Json const& config)
{
    auto seconds = integer_member_written_or(config, "autoResetSeconds", DEFAULT_AUTO_RESET_SECONDS);
    if (seconds <= 0)
        return std::nullopt;
    return seconds;
}

bool effective_auto_start_match(Json const& config) { return bool_member_is_true(config, "autoStartMatch"); }

std::optional<std::int64_t> time_after_seconds(std::int64_t now, std::int64_t seconds)
{
    std::int64_t delay = 0;
    std::int64_t at = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t { 1000 }, &delay) || __builtin_add_overflow(now, delay, &at))
        return std::nullopt;
    return at;
}

}
