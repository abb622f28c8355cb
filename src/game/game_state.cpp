/*
 * Builds one battle's JSON state and moves it through its phases by comparing stored millisecond
 * deadlines with the clock. game_tick turns an expired countdown into a battle, and an expired win
 * into a new match or an idle state through reset_after_win. It bumps seq once per transition,
 * while game_start_match and game_new_state leave the bump to their caller.
 */
#include "game/game_state.hpp"

namespace vanto::game {

GameState game_new_state(std::string const& session_id, Json config, std::int64_t seq, Clock const& clock)
{
    return Json {
        { "ok", true },
        { "sessionId", session_id },
        { "seq", seq },
        { "phase", PHASE_IDLE },
        { "overlay", std::move(config) },
        { "leftPower", 0 },
        { "rightPower", 0 },
        { "leftScore", 0 },
        { "rightScore", 0 },
        { "winner", nullptr },
        { "phaseStartedAt", clock.unix_ms() },
        { "countdownEndsAt", 0 },
        { "autoResetAt", 0 },
        { "latestGiftSeq", 0 },
        { "processedMessageSeqs", Json::array() },
    };
}

void game_start_match(GameState& state, Json config, Clock const& clock)
{
    auto now = clock.unix_ms();
    // Read before config is moved into the overlay, since a moved-from config no longer holds the
    // setting.
    auto countdown = effective_countdown_seconds(config);
    state["overlay"] = std::move(config);
    state["leftPower"] = 0;
    state["rightPower"] = 0;
    state["winner"] = nullptr;
    state["phaseStartedAt"] = now;
    // With now at 10000 and a countdown of 3 the deadline is 13000. Without a countdown it is 0,
    // which game_tick takes as no deadline.
    state["countdownEndsAt"] = countdown > 0 ? saturating_add(now, countdown * 1000) : 0;
    state["autoResetAt"] = 0;
    state["latestGiftSeq"] = 0;
    state["processedMessageSeqs"] = Json::array();
    state["lastEvent"] = nullptr;
    state["phase"] = countdown > 0 ? PHASE_COUNTDOWN : PHASE_BATTLE;
}

void game_bump_seq(GameState& state) { state["seq"] = saturating_add(integer_member_written_or(state, "seq", 0), 1); }

namespace {

void reset_after_win(GameState& state, Clock const& clock)
{
    // The stored overlay comes back whatever its kind, null included; only a state without
    // one falls back to the defaults.
    auto const* overlay = find_member(state, "overlay");
    Json config = overlay ? *overlay : game_config_defaults();
    if (effective_auto_start_match(config)) {
        game_start_match(state, std::move(config), clock);
        return;
    }
    // The id and seq are taken out before the state is overwritten. Carrying seq over keeps it
    // rising across the reset: 41 stays 41 here and game_tick makes it 42. The scores do return to
    // 0, unlike in game_start_match.
    auto session_id = string_member_trimmed_or(state, "sessionId", "default");
    auto seq = integer_member_written_or(state, "seq", 0);
    state = game_new_state(session_id, std::move(config), seq, clock);
}

}

void game_tick(GameState& state, Clock const& clock)
{
    auto now = clock.unix_ms();
    auto const* phase_field = find_member(state, "phase");
    // A missing or non-text phase counts as idle, for which no timed transition exists.
    std::string phase = phase_field && phase_field->is_string() ? phase_field->get<std::string>() : PHASE_IDLE;
    auto countdown_ends_at = integer_member_written_or(state, "countdownEndsAt", 0);
    auto auto_reset_at = integer_member_written_or(state, "autoResetAt", 0);

    if (phase == PHASE_COUNTDOWN && countdown_ends_at > 0 && now >= countdown_ends_at) {
        state["phase"] = PHASE_BATTLE;
        state["phaseStartedAt"] = now;
        game_bump_seq(state);
        return;
    }
    if (phase == PHASE_WINNER && auto_reset_at > 0 && now >= auto_reset_at) {
        reset_after_win(state, clock);
        game_bump_seq(state);
    }
}

}
