#include "overlay_server/detail/connection_registry.hpp"

#include "overlay_server/detail/session.hpp"

#include <algorithm>
#include <cassert>

namespace vanto::overlay::detail {

namespace {

// A request that got a byte within this long is arriving, and is never evicted.
constexpr std::chrono::milliseconds ARRIVING_WITHIN { 1000 };

// One more of `count`, unless it has reached `bound` already.
bool take_one(std::atomic<std::size_t>& count, std::size_t bound)
{
    auto taken = count.load();
    while (taken < bound) {
        if (count.compare_exchange_weak(taken, taken + 1))
            return true;
    }
    return false;
}

}

void ConnectionRegistry::configure(std::atomic<std::size_t>& count, std::size_t bound,
    std::chrono::milliseconds idle_after, std::function<void(std::string const&)> log)
{
    m_count = &count;
    m_bound = bound;
    m_download_share = std::max(bound * 3 / 4, std::min<std::size_t>(bound, 1));
    m_idle_after = idle_after;
    m_log = std::move(log);
}

ConnectionPlace ConnectionRegistry::take_free_place()
{
    return take_one(*m_count, m_bound) ? ConnectionPlace(*this) : ConnectionPlace();
}

DownloadPlace ConnectionRegistry::take_download_place()
{
    return take_one(m_downloads, m_download_share) ? DownloadPlace(*this) : DownloadPlace();
}

void ConnectionRegistry::give_back_place(PlaceKind kind)
{
    auto& count = kind == PlaceKind::Connection ? *m_count : m_downloads;
    auto taken = count.load();
    while (true) {
        if (taken == 0) {
            // The token makes this impossible; should the count be changed elsewhere, the
            // release build says so instead of wrapping around to "all places taken".
            m_extra_give_backs.fetch_add(1);
            if (m_log)
                m_log(kind == PlaceKind::Connection ? "a connection place was given back twice"
                                                    : "a download place was given back twice");
            assert(false && "a place was given back twice");
            return;
        }
        if (count.compare_exchange_weak(taken, taken - 1))
            return;
    }
}

ConnectionPlace ConnectionRegistry::evict_idle()
{
    // Released after the lock: the last reference to any connection looked at may be one of
    // these, and its destruction takes the lock. So every connection is kept here before it
    // is looked at, passed over or not.
    std::vector<std::shared_ptr<Session>> looked_at;
    std::vector<std::pair<Session::Clock::time_point, std::shared_ptr<Session>>> stalled;
    std::lock_guard lock(m_mutex);
    auto now = Session::Clock::now();
    auto stalled_since = now - ARRIVING_WITHIN;
    for (auto& entry : m_sessions) {
        auto session = entry.session.lock();
        if (!session)
            continue;
        looked_at.push_back(session);
        if (!session->reading())
            continue;
        if (session->received() == 0) {
            if (session->began() > now - m_idle_after)
                continue;
            if (auto place = session->evict())
                return place;
            continue;
        }
        if (auto last = session->last_progress(); last <= stalled_since)
            stalled.emplace_back(last, session);
    }
    // Longest without a byte first, as each stood when looked at.
    std::ranges::sort(stalled, {}, [](auto const& each) { return each.first; });
    for (auto const& [last, session] : stalled) {
        if (auto place = session->evict())
            return place;
    }
    return {};
}

ConnectionRegistry::Entry ConnectionRegistry::enlist(
    std::weak_ptr<Session> session, std::chrono::steady_clock::time_point accepted)
{
    std::lock_guard lock(m_mutex);
    // Nearly always the newest: the walk back ends at once.
    auto at = m_sessions.end();
    while (at != m_sessions.begin() && std::prev(at)->accepted > accepted)
        --at;
    return m_sessions.insert(at, Listed { accepted, std::move(session) });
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
        if (auto session = entry.session.lock())
            open.push_back(std::move(session));
    }
    return open;
}

}
