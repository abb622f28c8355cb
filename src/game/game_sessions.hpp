#pragma once

#include "game/game_state.hpp"

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace vanto::game {

// The battles by session id. Any request may name a new session, so the map keeps at most
// `capacity` of them and drops the least recently used one to make room; a dropped session
// starts afresh when it is named again.
class GameSessions {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1000;

    GameSessions()
        : GameSessions(DEFAULT_CAPACITY)
    {
    }
    explicit GameSessions(std::size_t capacity);

    GameSessions(GameSessions&&) = default;
    GameSessions& operator=(GameSessions&&) = default;
    GameSessions(GameSessions const&) = delete;
    GameSessions& operator=(GameSessions const&) = delete;

    // The session's battle, now the most recently used; null when there is none.
    GameState* find(std::string const& session_id);
    // Stores the battle under the session id (replacing one), as the most recently used.
    GameState& put(std::string const& session_id, GameState state);

    // Brings the battles back to a whole state after a holder unwound by exception part way
    // through a change (see Guarded): the battle it was changing is the most recently used one,
    // since find and put make it so before anything changes, and it is forgotten, to start
    // afresh on its next request; the others are as they were. Allocates nothing.
    bool recover_after_unwind() noexcept;

    bool contains(std::string const& session_id) const { return m_index.contains(session_id); }
    bool empty() const { return m_index.empty(); }
    std::size_t size() const { return m_index.size(); }
    std::size_t capacity() const { return m_capacity; }

private:
    using Entries = std::list<std::pair<std::string, GameState>>;

    std::size_t m_capacity;
    // Most recently used first. List iterators stay valid when the list moves.
    Entries m_entries;
    std::unordered_map<std::string, Entries::iterator> m_index;
};

// The name under which the shared state keeps the battles.
using GameStates = GameSessions;

}
