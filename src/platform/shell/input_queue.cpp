#include "platform/shell/input_queue.hpp"

#include <algorithm>
#include <iterator>

namespace vanto {

bool InputQueue::key_given(KeyEventId const& key)
{
    bool const hung = m_pending.size() >= PENDING_KEYS_LIMIT;
    if (hung)
        drop_all();
    m_keys_given += 1;
    m_pending.push_back({ key, m_keys_given });
    return !hung;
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

void InputQueue::key_taken()
{
    if (m_pending.empty())
        return;
    m_last_taken = m_pending.front().key;
    m_pending.pop_front();
}

InputQueue::Click InputQueue::click()
{
    if (m_held.empty() && m_pending.empty())
        return Click::Pass;
    if (m_held.size() >= HELD_CLICKS_LIMIT)
        return Click::Drop;
    m_held.push_back(m_keys_given);
    return Click::Hold;
}

std::size_t InputQueue::ready()
{
    auto const first_pending = m_pending.empty() ? m_keys_given + 1 : m_pending.front().number;
    std::size_t count = 0;
    while (!m_held.empty() && m_held.front() < first_pending) {
        m_held.pop_front();
        count += 1;
    }
    return count;
}

void InputQueue::drop_all()
{
    forget_pending();
    m_held.clear();
}

void InputQueue::forget_pending() { m_pending.clear(); }

}
