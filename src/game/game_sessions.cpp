/*
 * Keeps the battles in a list ordered by recency, with a hash index of iterators into it, so that
 * lookup and eviction need no scan of the list. find moves its hit to the front, and put and
 * recover_after_unwind both build on that order.
 */
#include "game/game_sessions.hpp"

#include <algorithm>

namespace vanto::game {

GameSessions::GameSessions(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1))
{
}

GameState* GameSessions::find(std::string const& session_id)
{
    auto found = m_index.find(session_id);
    if (found == m_index.end())
        return nullptr;
    // splice relinks the node without copying the battle, so the iterator held in the index stays
    // valid.
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return &found->second->second;
}

GameState& GameSessions::put(std::string const& session_id, GameState state)
{
    if (auto* existing = find(session_id)) {
        *existing = std::move(state);
        return *existing;
    }
    if (m_index.size() >= m_capacity) {
        // The index goes first: its key is read from the node that pop_back destroys.
        m_index.erase(m_entries.back().first);
        m_entries.pop_back();
    }
    m_entries.emplace_front(session_id, std::move(state));
    m_index.emplace(session_id, m_entries.begin());
    return m_entries.front().second;
}

bool GameSessions::recover_after_unwind() noexcept
{
    if (m_entries.empty())
        return true;
    // A put cut short may have listed the battle without indexing it yet.
    if (auto indexed = m_index.find(m_entries.front().first);
        indexed != m_index.end() && indexed->second == m_entries.begin())
        m_index.erase(indexed);
    m_entries.pop_front();
    return true;
}

}
