/*
 * Numbers the keys given to the view and stores with each held click the number of the last key
 * before it; a click may go once no key up to that number is outstanding. Keys wait in m_pending,
 * or in m_with_method while an input method has them, and leave as the page takes them or the view
 * hands them back. The caller asks ready() how many clicks to release, and give_up_at() when the
 * wait runs out.
 */
#include "platform/shell/input_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vanto {

InputQueue::InputQueue(Clock clock, std::chrono::milliseconds take_limit, CopyMark copy_mark)
    : m_clock(std::move(clock))
    , m_take_limit(take_limit)
    , m_copy_mark(copy_mark)
{
}

void InputQueue::key_from_display(KeyEventId const& key, std::uint32_t state)
{
    switch (m_copy_mark) {
    case CopyMark::StateBit:
        if ((state & PUT_BACK_STATE) != 0)
            key_put_back(key);
        else
            key_to_method(key);
        return;
    case CopyMark::SameEvent:
        // Two keys alike in a burst (the same key in the same millisecond) pair up as a key and
        // its copy a step early; the count of keys without their copy stays right.
        if (auto const original = std::ranges::find(m_without_copy, key); original != m_without_copy.end()) {
            m_without_copy.erase(original);
            key_put_back(key);
            return;
        }
        if (m_without_copy.size() >= PENDING_KEYS_LIMIT)
            m_without_copy.pop_front();
        m_without_copy.push_back(key);
        key_to_method(key);
        return;
    }
}

bool InputQueue::key_given(KeyEventId const& key, KeyAction action)
{
    bool const overrun = m_pending.size() >= PENDING_KEYS_LIMIT;
    if (overrun)
        forget_pending();
    // A copy takes its original's number without raising the count. If key 5 went to the method
    // and a click is held at 5, the copy is 5 again and the click still waits. An overrun has just
    // cleared m_copy_number, so that key gets a new number.
    auto number = m_copy_number.value_or(m_keys_given + 1);
    if (m_copy_number)
        m_copy_number.reset();
    else
        m_keys_given = number;
    m_pending.push_back({ key, action, number });
    return !overrun;
}

void InputQueue::key_to_method(KeyEventId const& key)
{
    if (!m_method_puts_back)
        return;
    if (m_with_method.size() >= PENDING_KEYS_LIMIT)
        m_with_method.clear();
    m_keys_given += 1;
    m_with_method.push_back({ key, KeyAction::Press, m_keys_given });
}

void InputQueue::key_put_back(KeyEventId const& key)
{
    m_method_puts_back = true;
    m_waiting_since = m_clock();
    auto const kept = std::ranges::find(m_with_method, key, &PendingKey::key);
    if (kept == m_with_method.end())
        return;
    m_copy_number = kept->number;
    m_with_method.erase(m_with_method.begin(), std::next(kept));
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
    if (m_held.empty() && m_pending.empty() && m_with_method.empty())
        return Click::Pass;
    if (m_held.size() >= HELD_CLICKS_LIMIT) {
        // So many clicks behind keys the page does not take say the count is wrong.
        forget_pending();
        return Click::Pass;
    }
    // Of the clicks, just the first one held starts the time limit; later ones would otherwise
    // keep pushing it back.
    if (m_held.empty())
        m_waiting_since = m_clock();
    m_held.push_back(m_keys_given);
    return Click::Hold;
}

std::size_t InputQueue::ready()
{
    if (auto const limit = give_up_at(); limit && m_clock() >= *limit)
        forget_pending();
    // With nothing outstanding this is above every held number, so all clicks go. With keys 4 and
    // 5 outstanding and clicks held at 3 and 5, the first goes and the second stays. The search
    // takes the smallest number because a copy may stand behind later keys.
    auto first_pending = m_keys_given + 1;
    for (auto const& waiting : { &m_pending, &m_with_method }) {
        for (auto const& key : *waiting)
            first_pending = std::min(first_pending, key.number);
    }
    std::size_t count = 0;
    while (!m_held.empty() && m_held.front() < first_pending) {
        m_held.pop_front();
        count += 1;
    }
    return count;
}

std::optional<std::chrono::steady_clock::time_point> InputQueue::give_up_at() const
{
    if (m_held.empty() || (m_pending.empty() && m_with_method.empty()))
        return std::nullopt;
    return m_waiting_since + m_take_limit;
}

void InputQueue::drop_all()
{
    forget_pending();
    m_held.clear();
}

void InputQueue::forget_pending()
{
    // m_keys_given runs on, so held numbers stay comparable and the next ready() lets the held
    // clicks go.
    m_pending.clear();
    m_with_method.clear();
    m_copy_number.reset();
}

}
