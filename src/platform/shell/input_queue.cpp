#include "platform/shell/input_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vanto {

InputQueue::InputQueue(Clock clock)
    : m_clock(std::move(clock))
{
}

bool InputQueue::key_given(KeyEventId const& key, KeyAction action)
{
    bool const overrun = m_pending.size() >= PENDING_KEYS_LIMIT;
    if (overrun)
        forget_pending();
    m_keys_given += 1;
    m_pending.push_back({ key, action, m_keys_given });
    return !overrun;
}

void InputQueue::key_handed_back(KeyEventId const& key)
{
    // The view hands a key back before it gives the page the next one: the key the page took last.
    if (m_last_taken == key)
        return;
    auto const given = std::ranges::find(m_pending, key, &PendingKey::key);
    if (given != m_pending.end())
        m_pending.erase(m_pending.begin(), std::next(given));
}

void InputQueue::key_taken(KeyAction action)
{
    auto const taken = std::ranges::find(m_pending, action, &PendingKey::action);
    if (taken == m_pending.end())
        return;
    m_last_taken = taken->key;
    m_pending.erase(m_pending.begin(), std::next(taken));
    m_waiting_since = m_clock();
}

InputQueue::Click InputQueue::click()
{
    if (m_held.empty() && m_pending.empty())
        return Click::Pass;
    if (m_held.size() >= HELD_CLICKS_LIMIT) {
        // So many clicks behind keys the page does not take say the count is wrong.
        forget_pending();
        return Click::Pass;
    }
    if (m_held.empty())
        m_waiting_since = m_clock();
    m_held.push_back(m_keys_given);
    return Click::Hold;
}

std::size_t InputQueue::ready()
{
    if (auto const limit = give_up_at(); limit && m_clock() >= *limit)
        forget_pending();
    auto const first_pending = m_pending.empty() ? m_keys_given + 1 : m_pending.front().number;
    std::size_t count = 0;
    while (!m_held.empty() && m_held.front() < first_pending) {
        m_held.pop_front();
        count += 1;
    }
    return count;
}

std::optional<std::chrono::steady_clock::time_point> InputQueue::give_up_at() const
{
    if (m_held.empty() || m_pending.empty())
        return std::nullopt;
    return m_waiting_since + TAKE_LIMIT;
}

void InputQueue::drop_all()
{
    forget_pending();
    m_held.clear();
}

void InputQueue::forget_pending() { m_pending.clear(); }

}
