#include "overlay_server/detail/connection_registry.hpp"

#include "overlay_server/detail/session.hpp"

#include <cassert>

namespace vanto::overlay::detail {

namespace {

// A request that got a byte within this long is arriving, and is never evicted.
constexpr std::chrono::milliseconds ARRIVING_WITHIN { 1000 };

}

void ConnectionRegistry::configure(std::atomic<std::size_t>& count, std::size_t bound)
{
    m_count = &count;
    m_bound = bound;
}

bool ConnectionRegistry::take_free_place()
{
    auto open = m_count->load();
    while (open < m_bound) {
        if (m_count->compare_exchange_weak(open, open + 1))
            return true;
    }
    return false;
}

void ConnectionRegistry::give_back_place()
{
    auto open = m_count->load();
    while (true) {
        assert(open > 0 && "a connection place was given back twice");
        if (open == 0)
            return;
        if (m_count->compare_exchange_weak(open, open - 1))
            return;
    }
}

bool ConnectionRegistry::evict_idle()
{
    // Released after the lock: the last reference to any connection looked at may be one of
    // these, and its destruction takes the lock. So every connection is kept here before it
    // is looked at, passed over or not.
    std::vector<std::shared_ptr<Session>> looked_at;
    std::shared_ptr<Session> stalled;
    std::lock_guard lock(m_mutex);
    auto stalled_since = Session::Clock::now() - ARRIVING_WITHIN;
    for (auto& entry : m_sessions) {
        auto session = entry.lock();
        if (!session)
            continue;
        looked_at.push_back(session);
        if (!session->reading())
            continue;
        if (session->received() == 0) {
            if (session->evict())
                return true;
            continue;
        }
        if (auto last = session->last_progress(); last <= stalled_since) {
            stalled_since = last;
            stalled = session;
        }
    }
    return stalled && stalled->evict();
}

ConnectionRegistry::Entry ConnectionRegistry::enlist(std::weak_ptr<Session> session)
{
    std::lock_guard lock(m_mutex);
    return m_sessions.insert(m_sessions.end(), std::move(session));
}

void ConnectionRegistry::remove(Entry entry)
{
    std::lock_guard lock(m_mutex);
    m_sessions.erase(entry);
}

std::vector<std::shared_ptr<Session>> ConnectionRegistry::open_sessions()
{
    std::vector<std::shared_ptr<Session>> open;
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_sessions) {
        if (auto session = entry.lock())
            open.push_back(std::move(session));
    }
    return open;
}

}
