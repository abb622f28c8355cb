#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vanto::overlay::detail {

class ConnectionRegistry;
class Session;

// One of the server's connection places. It can only be moved, and it goes back to the
// registry when it is destroyed: whoever holds it last gives it back, once, by construction.
// The listener takes one for each connection it accepts, the connection owns it, and an
// evicted connection hands it to the newcomer that evicted it.
class ConnectionPlace {
public:
    ConnectionPlace() = default;
    ConnectionPlace(ConnectionPlace&& other) noexcept
        : m_registry(std::exchange(other.m_registry, nullptr))
    {
    }
    ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
    ConnectionPlace(ConnectionPlace const&) = delete;
    ConnectionPlace& operator=(ConnectionPlace const&) = delete;
    ~ConnectionPlace() { give_back(); }

    explicit operator bool() const { return m_registry != nullptr; }
    // Early, before the holder goes: the count is then down before the peer sees the close.
    void give_back();

private:
    friend class ConnectionRegistry;
    explicit ConnectionPlace(ConnectionRegistry& registry)
        : m_registry(&registry)
    {
    }

    ConnectionRegistry* m_registry = nullptr;
};

// The places of open connections and the connections that hold them. The count is the
// application's "active connections".
class ConnectionRegistry {
public:
    using Entry = std::list<std::weak_ptr<Session>>::iterator;

    ConnectionRegistry() = default;
    ConnectionRegistry(ConnectionRegistry const&) = delete;
    ConnectionRegistry& operator=(ConnectionRegistry const&) = delete;

    // Where the count is kept, how many places there are, when a connection that has sent
    // nothing counts as idle, and where a fault in the count is logged; before the first
    // connection.
    void configure(std::atomic<std::size_t>& count, std::size_t bound, std::chrono::milliseconds idle_after,
        std::function<void(std::string const&)> log);
    std::size_t bound() const { return m_bound; }

    // A free place, or an empty one when every place is taken.
    ConnectionPlace take_free_place();

    // Every place is taken: an idle connection gives its place up to the caller, or the place
    // comes back empty. Idle is a connection that has sent nothing of its request though it
    // was accepted at least `idle_after` ago (a younger one's bytes may simply not have been
    // read yet), the oldest first; failing that, the one whose request has gone longest
    // without a byte, once that is long enough that it is not arriving. A connection whose
    // request is being answered, or that has ended, is never taken; each candidate is tried
    // in turn, as one may start answering while it is looked at.
    ConnectionPlace evict_idle();

    Entry enlist(std::weak_ptr<Session> session);
    void remove(Entry entry);
    std::vector<std::shared_ptr<Session>> open_sessions();

    // Places given back when the count was already at zero: a fault, which is logged as well.
    std::uint64_t extra_give_backs() const { return m_extra_give_backs.load(); }

private:
    friend class ConnectionPlace;
    void give_back_place();

    std::atomic<std::size_t>* m_count = nullptr;
    std::size_t m_bound = 0;
    std::chrono::milliseconds m_idle_after { 0 };
    std::function<void(std::string const&)> m_log;
    std::atomic<std::uint64_t> m_extra_give_backs { 0 };
    // Every open connection, oldest first.
    std::mutex m_mutex;
    std::list<std::weak_ptr<Session>> m_sessions;
};

}
