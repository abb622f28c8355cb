#include "game/game_requests.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::game {

namespace {

std::optional<std::string> non_blank(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

GameState& session_state(
    GameSessions& sessions, std::string const& session_id, Json const& config, std::int64_t seq, Clock const& clock)
{
    if (auto* state = sessions.find(session_id))
        return *state;
    return sessions.put(session_id, game_new_state(session_id, config, seq, clock));
}

// Runs body on the locked sessions; a guard that a failed holder left behind answers the
// fixed text and nothing changes.
template<class Body> Result<GameState> with_sessions(GameContext const& context, Body&& body)
{
    auto locked = context.games->lock();
    if (!locked)
        return fail_message(GAME_STATE_LOCK_FAILED);
    return body(**locked);
}

bool holds_message_seq(Json const& state, std::int64_t message_seq)
{
    auto const* seqs = find_member(state, "processedMessageSeqs");
    if (!seqs || !seqs->is_array())
        return false;
    return std::any_of(
        seqs->begin(), seqs->end(), [&](Json const& seq) { return json_written_integer(seq) == message_seq; });
}

void record_message_seq(GameState& state, std::int64_t message_seq)
{
    auto const* stored = find_member(state, "processedMessageSeqs");
    Json seqs = stored && stored->is_array() ? *stored : Json::array();
    seqs.push_back(message_seq);
    if (seqs.size() > MAX_PROCESSED_MESSAGE_SEQS)
        seqs.erase(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(seqs.size() - MAX_PROCESSED_MESSAGE_SEQS));
    state["processedMessageSeqs"] = std::move(seqs);
    state["latestGiftSeq"] = std::max(integer_member_written_or(state, "latestGiftSeq", 0), message_seq);
}

// A win is due at once when a side reaches the target; the tie goes to the left.
void settle_winner(GameState& state, double target, std::int64_t now)
{
    auto left = number_member_or(state, "leftPower", 0);
    auto right = number_member_or(state, "rightPower", 0);
    if (left < target && right < target)
        return;
    state["phase"] = PHASE_WINNER;
    state["phaseStartedAt"] = now;
    bool left_wins = left >= right;
    state["winner"] = left_wins ? "left" : "right";
    char const* score_key = left_wins ? "leftScore" : "rightScore";
    state[score_key] = saturating_add(integer_member_written_or(state, score_key, 0), 1);

    // Without a usable setting the battle resets after the default delay. A delay that would
    // put the reset beyond the 64-bit range means the battle waits for a control request.
    auto const* overlay = find_member(state, "overlay");
    auto seconds = overlay ? integer_member_if_written_integer(*overlay, "autoResetSeconds") : std::nullopt;
    if (!seconds)
        seconds = DEFAULT_AUTO_RESET_SECONDS;
    state["autoResetAt"] = *seconds > 0 ? time_after_seconds(now, *seconds).value_or(0) : 0;
}

}

std::string game_session_id(Json const* body, std::optional<std::string> const& query_sid)
{
    if (body) {
        auto const* value = find_member(*body, "sid");
        if (!value)
            value = find_member(*body, "sessionId");
        if (value && value->is_string()) {
            if (auto id = non_blank(value->get_ref<std::string const&>()))
                return *id;
        }
    }
    if (query_sid) {
        if (auto id = non_blank(*query_sid))
            return *id;
    }
    return "default";
}

Result<GameState> game_state_for_overlay(GameContext const& context, std::optional<std::string> const& sid)
{
    auto session_id = game_session_id(nullptr, sid);
    auto const& clock = *context.clock;
    return with_sessions(context, [&](GameSessions& sessions) -> Result<GameState> {
        auto* state = sessions.find(session_id);
        if (!state)
            state = &sessions.put(session_id, game_new_state(session_id, game_config_defaults(), 0, clock));
        game_tick(*state, clock);
        return *state;
    });
}

Result<GameState> game_update_config(GameContext const& context, Json const& body)
{
    auto session_id = game_session_id(&body, std::nullopt);
    auto const* overlay = find_member(body, "overlay");
    Json config = overlay ? *overlay : game_config_defaults();
    auto const& clock = *context.clock;
    return with_sessions(context, [&](GameSessions& sessions) -> Result<GameState> {
        auto& state = session_state(sessions, session_id, config, 0, clock);
        state["overlay"] = std::move(config);
        game_tick(state, clock);
        game_bump_seq(state);
        return state;
    });
}

Result<GameState> game_control(GameContext const& context, Json const& body)
{
    auto session_id = game_session_id(&body, std::nullopt);
    auto action = string_member_trimmed_or(body, "action", "start");
    auto const* body_overlay = find_member(body, "overlay");
    auto const& clock = *context.clock;
    return with_sessions(context, [&](GameSessions& sessions) -> Result<GameState> {
        auto* existing = sessions.find(session_id);
        Json config;
        if (body_overlay)
            config = *body_overlay;
        else if (auto const* stored = existing ? find_member(*existing, "overlay") : nullptr)
            config = *stored;
        else
            config = game_config_defaults();
        auto seq = existing ? integer_member_written_or(*existing, "seq", 0) : 0;

        if (action == "reset")
            return sessions.put(
                session_id, game_new_state(session_id, std::move(config), saturating_add(seq, 1), clock));

        auto& state = existing ? *existing : sessions.put(session_id, game_new_state(session_id, config, seq, clock));
        if (action == "skipCountdown") {
            state["overlay"] = std::move(config);
            state["phase"] = PHASE_BATTLE;
            state["phaseStartedAt"] = clock.unix_ms();
            state["countdownEndsAt"] = 0;
        } else {
            game_start_match(state, std::move(config), clock);
        }
        game_bump_seq(state);
        return state;
    });
}

Result<GameState> game_apply_gifts(GameContext const& context, Json const& body)
{
    auto session_id = game_session_id(&body, std::nullopt);
    // A seq below 1 counts as none, which 0 stands for from here on.
    auto const given_seq = integer_member_if_written_integer(body, "messageSeq");
    std::int64_t const message_seq = given_seq && *given_seq >= 1 ? *given_seq : 0;
    auto amount = std::clamp(number_member_or(body, "amount", 0), 0.0, MAX_HIT_AMOUNT);
    auto const* side_field = find_member(body, "side");
    bool right = side_field && side_field->is_string() && side_field->get_ref<std::string const&>() == "right";
    auto label = string_member_trimmed_or(body, "label", "Gift");
    auto const& clock = *context.clock;

    return with_sessions(context, [&](GameSessions& sessions) -> Result<GameState> {
        auto* found = sessions.find(session_id);
        auto& state
            = found ? *found : sessions.put(session_id, game_new_state(session_id, game_config_defaults(), 0, clock));
        game_tick(state, clock);

        auto const* phase_field = find_member(state, "phase");
        bool has_phase_text = phase_field && phase_field->is_string();
        std::string phase = has_phase_text ? phase_field->get<std::string>() : std::string();
        if (has_phase_text && phase == PHASE_WINNER)
            return state;
        if (message_seq > 0 && holds_message_seq(state, message_seq))
            return state;
        if (amount <= 0)
            return state;

        char const* power_key = right ? "rightPower" : "leftPower";
        auto const* overlay = find_member(state, "overlay");
        double target = overlay ? effective_target_percent(*overlay) : DEFAULT_TARGET_PERCENT;
        double power = number_member_or(state, power_key, 0) + amount;
        auto now = clock.unix_ms();

        if (message_seq > 0)
            record_message_seq(state, message_seq);
        if (!has_phase_text || phase == PHASE_IDLE) {
            state["phase"] = PHASE_BATTLE;
            state["phaseStartedAt"] = now;
        }
        state[power_key] = std::min(power, target);
        state["lastEvent"] = Json {
            { "id", fmt::format("game-hit-{}-{}", now, message_seq) },
            { "side", right ? "right" : "left" },
            { "amount", amount },
            { "label", label },
            { "at", now },
        };
        settle_winner(state, target, now);
        game_bump_seq(state);
        return state;
    });
}

}
