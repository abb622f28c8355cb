#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace vanto::overlay::detail {

class Session;

// The places of open connections and the connections that hold them. A place is taken by
// the listener for each connection it accepts and given back exactly once: by the
// connection when it closes, or, when an idle connection is evicted, passed on to the
// newcomer that evicted it. The count is the application's "active connections".
class ConnectionRegistry {
public:
    using Entry = std::list<std::weak_ptr<Session>>::iterator;

    ConnectionRegistry() = default;
    ConnectionRegistry(ConnectionRegistry const&) = delete;
    ConnectionRegistry& operator=(ConnectionRegistry const&) = delete;

    // Where the count is kept and how many places there are; before the first connection.
    void configure(std::atomic<std::size_t>& count, std::size_t bound);
    std::size_t bound() const { return m_bound; }

    // A free place, if there is one.
    bool take_free_place();
    // Never below zero: a second give-back for one place is a fault, caught in debug builds.
    void give_back_place();

    // Every place is taken: a connection that has sent nothing of its request gives its place
    // up, the oldest first; failing that, the one whose request has gone longest without a
    // byte, once that is long enough that it is not arriving. A connection whose request is
    // being answered, or that has ended, is never taken. True when a place was given up; it
    // belongs to the caller from then on.
    bool evict_idle();

    Entry enlist(std::weak_ptr<Session> session);
    void remove(Entry entry);
    std::vector<std::shared_ptr<Session>> open_sessions();

private:
    std::atomic<std::size_t>* m_count = nullptr;
    std::size_t m_bound = 0;
    // Every open connection, oldest first.
    std::mutex m_mutex;
    std::list<std::weak_ptr<Session>> m_sessions;
};

}
