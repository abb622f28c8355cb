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

enum class PlaceKind : std::uint8_t { Connection, Download };

// One of the registry's places of a kind. It can only be moved, and it goes back to the
// registry when it is destroyed: whoever holds it last gives it back, once, by construction.
template<PlaceKind Kind> class RegistryPlace {
public:
    RegistryPlace() = default;
    RegistryPlace(RegistryPlace&& other) noexcept
        : m_registry(std::exchange(other.m_registry, nullptr))
    {
    }
    RegistryPlace& operator=(RegistryPlace&& other) noexcept
    {
        if (this != &other) {
            give_back();
            m_registry = std::exchange(other.m_registry, nullptr);
        }
        return *this;
    }
    RegistryPlace(RegistryPlace const&) = delete;
    RegistryPlace& operator=(RegistryPlace const&) = delete;
    ~RegistryPlace() { give_back(); }

    explicit operator bool() const { return m_registry != nullptr; }
    // Early, before the holder goes: the count is then down before the peer sees the close.
    void give_back();

private:
    friend class ConnectionRegistry;
    explicit RegistryPlace(ConnectionRegistry& registry)
        : m_registry(&registry)
    {
    }

    ConnectionRegistry* m_registry = nullptr;
};

// One of the server's connection places. The listener takes one for each connection it
// accepts, the connection owns it, and an evicted connection hands it to the newcomer that
// evicted it.
using ConnectionPlace = RegistryPlace<PlaceKind::Connection>;

// A download's place in the share of the connection places that replies sent from a file may
// hold, beside the connection's own place: a download being answered is never evicted, and a
// slow reader holds its place for as long as it reads, so without a share slow downloads
// could take every place and leave none for the polls, state reads and pages an overlay
// lives on. The connection holds it while its reply is written.
using DownloadPlace = RegistryPlace<PlaceKind::Download>;

// The places of open connections, the downloads' share of them, and the connections that
// hold them. The count of connection places is the application's "active connections".
class ConnectionRegistry {
public:
    // A listed connection, with the time its listener accepted it.
    struct Listed {
        std::chrono::steady_clock::time_point accepted;
        std::weak_ptr<Session> session;
    };
    using Entry = std::list<Listed>::iterator;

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
    // A place in the downloads' share, or an empty one when downloads hold the whole share.
    DownloadPlace take_download_place();
    // Three quarters of the connection places, rounded down; at least one while there is a
    // place at all, so that a bound of one still serves a download. From two places up one is
    // always left to the rest.
    std::size_t download_share() const { return m_download_share; }

    // Every place is taken: an idle connection gives its place up to the caller, or the place
    // comes back empty. Idle is a connection that has sent nothing of its request though it
    // was accepted at least `idle_after` ago (a younger one's bytes may simply not have been
    // read yet), the oldest first; failing that, the one whose request has gone longest
    // without a byte, once that is long enough that it is not arriving. A connection whose
    // request is being answered, or that has ended, is never taken; each candidate is tried
    // in turn, as one may start answering while it is looked at.
    ConnectionPlace evict_idle();

    // Lists the connection in the order of accept times, wherever its loop got round to it.
    Entry enlist(std::weak_ptr<Session> session, std::chrono::steady_clock::time_point accepted);
    void remove(Entry entry);
    std::vector<std::shared_ptr<Session>> open_sessions();

    // Places of either kind given back when their count was already at zero: a fault, which
    // is logged as well.
    std::uint64_t extra_give_backs() const { return m_extra_give_backs.load(); }

private:
    template<PlaceKind> friend class RegistryPlace;
    void give_back_place(PlaceKind kind);

    std::atomic<std::size_t>* m_count = nullptr;
    std::size_t m_bound = 0;
    // Downloads being written, and how many may be.
    std::atomic<std::size_t> m_downloads { 0 };
    std::size_t m_download_share = 0;
    std::chrono::milliseconds m_idle_after { 0 };
    std::function<void(std::string const&)> m_log;
    std::atomic<std::uint64_t> m_extra_give_backs { 0 };
    // Every open connection, oldest first: by the time its listener accepted it, not by when
    // its loop listed it, which on another loop can come after a connection accepted later.
    std::mutex m_mutex;
    std::list<Listed> m_sessions;
};

template<PlaceKind Kind> void RegistryPlace<Kind>::give_back()
{
    if (auto* registry = std::exchange(m_registry, nullptr))
        registry->give_back_place(Kind);
}

}
