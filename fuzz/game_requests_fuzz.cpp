// Plays arbitrary request sequences against the gift battle: each line is one request, its
// first byte choosing the route (and a clock step), the rest its body or query sid. Whatever
// the pages send, a reply is a battle object and the recorded gift seqs stay bounded.
#include "game/game_requests.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto;
    using namespace vanto::game;
    auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
    Guarded<GameStates> games { GameSessions(8), GAME_STATE_LOCK_FAILED };
    GameContext context { &games, clock };

    std::string_view rest(reinterpret_cast<char const*>(data), size);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        auto choice = static_cast<unsigned char>(line.front());
        auto text = line.substr(1);
        clock->advance(std::chrono::milliseconds((choice >> 2) * 250));
        auto body = Json::parse(text, nullptr, false);
        if (body.is_discarded())
            body = Json::object();
        Result<GameState> reply;
        switch (choice & 3) {
        case 0:
            reply = game_state_for_overlay(context, std::string(text));
            break;
        case 1:
            reply = game_update_config(context, body);
            break;
        case 2:
            reply = game_control(context, body);
            break;
        default:
            reply = game_apply_gifts(context, body);
            break;
        }
        if (!reply || !reply->is_object() || (*reply)["ok"] != true)
            std::abort();
        auto const& seqs = (*reply)["processedMessageSeqs"];
        if (!seqs.is_array() || seqs.size() > MAX_PROCESSED_MESSAGE_SEQS)
            std::abort();
        (void)to_compact_json(*reply);
    }
    return 0;
}
