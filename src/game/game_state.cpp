#include "game/game_state.hpp"

namespace vanto::game {

namespace {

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
        { "countdownSeconds", 3 },
        { "autoResetSeconds", 10 },
        { "audio", { { "enabled", true }, { "crowdVolume", 0.18 }, { "sfxVolume", 0.42 } } },
        { "showConfetti", true },
        { "autoStartMatch", false },
    };
}

}
