#include "platform/shell/input_queue.hpp"

#include <algorithm>
#include <iterator>

namespace vanto {

void InputQueue::remember_done(KeyEventId const& key)
{
    m_done[m_next_done] = key;
    m_next_done = (m_next_done + 1) % m_done.size();
}

bool InputQueue::key_event(KeyEventId const& key)
{
    auto const given = std::ranges::find(m_pending, key, &PendingKey::key);
    if (given != m_pending.end()) {
        // Handed back before the page told of it: the view is done with it and with every key
        // before it, told of or not (an input method may keep a key from the page).
        auto const done = std::next(given);
        for (auto it = m_pending.begin(); it != done; ++it)
            remember_done(it->key);
        m_pending.erase(m_pending.begin(), done);
        return true;
    }
    if (std::ranges::find(m_done, key) != m_done.end())
        return true;
    bool const hung = m_pending.size() >= PENDING_KEYS_LIMIT;
    if (hung)
        drop_all();
    m_keys_given += 1;
    m_pending.push_back({ key, m_keys_given });
    return !hung;
}

void InputQueue::key_taken()
{
    if (m_pending.empty())
        return;
    remember_done(m_pending.front().key);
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

void InputQueue::forget_pending()
{
    for (auto const& key : m_pending)
        remember_done(key.key);
    m_pending.clear();
}

}
