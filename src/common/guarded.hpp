#pragma once

#include "common/app_error.hpp"

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vanto {

// The order in which the few ordered locks of the shared state may be taken. The TikTok
// state lock, the song-list lock and the YouTube state lock may each be held while the
// database lock is taken, never the reverse. The song-list and YouTube locks share a rank, so
// holding both at once trips the same check. The keeper of dashboard changes takes its own lock
// inside a transaction it holds on the writing connection; so no path may take a database
// lock (writing or reading, which share a rank) while it holds the keeper's.
enum class LockRank : int {
    Unordered = 0,
    TikTok = 1,
    SongList = 2,
    Youtube = 2,
    Database = 3,
    KeptChanges = 4,
};

namespace detail {
void note_lock_taken(LockRank rank);
void note_lock_released(LockRank rank);
}

// A mutex with a rank in the order above, for a lock that guards more than one value or waits
// on a condition (std::condition_variable_any): taking it against the order fails the same
// debug check as a Guarded's lock. Meets the standard's Lockable requirements.
class RankedMutex {
public:
    explicit RankedMutex(LockRank rank)
        : m_rank(rank)
    {
    }
    RankedMutex(RankedMutex const&) = delete;
    RankedMutex& operator=(RankedMutex const&) = delete;

    void lock()
    {
        detail::note_lock_taken(m_rank);
        m_mutex.lock();
    }
    bool try_lock()
    {
        detail::note_lock_taken(m_rank);
        if (m_mutex.try_lock())
            return true;
        detail::note_lock_released(m_rank);
        return false;
    }
    void unlock()
    {
        m_mutex.unlock();
        detail::note_lock_released(m_rank);
    }

private:
    std::mutex m_mutex;
    LockRank const m_rank;
};

// A value that can be brought back to a whole state after a holder unwound by exception part
// way through a change: `recover_after_unwind()` answers whether it did. A database connection
// rolls back what was left open; a copy kept of stored data forgets itself and is read again.
template<class T>
concept RecoversAfterUnwind = requires(T& value) {
    {
        value.recover_after_unwind()
    } -> std::same_as<bool>;
};

// A value behind a mutex that, like a poisoned lock, remembers when a holder unwound by
// exception: from then on every lock() answers the fixed failure text instead of handing
// out a value that may be half-updated. A value that can recover (RecoversAfterUnwind) is
// brought back by the next lock() instead, and stays failed only while that fails. The other
// locks of the state are unaffected.
template<class T> class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions_at_lock(other.m_exceptions_at_lock)
            , m_counts_as_change(other.m_counts_as_change)
        {
        }
        Locked& operator=(Locked&&) = delete;
        ~Locked()
        {
            if (!m_owner)
                return;
            if (std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_failed.store(true);
            // Counted while the mutex is still held, so that a reader who sees the count
            // unchanged also sees the value unchanged.
            if (m_counts_as_change)
                m_owner->m_changes.fetch_add(1);
            detail::note_lock_released(m_owner->m_rank);
        }

        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        T& get() { return m_owner->m_value; }

    private:
        friend class Guarded;
        Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner)
            , m_lock(std::move(lock))
            , m_exceptions_at_lock(std::uncaught_exceptions())
        {
        }

        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_lock;
        bool m_counts_as_change = true;
    };

    // The value held for reading only; holding it does not count as a change.
    class Reading {
    public:
        T const& operator*() const { return m_locked.get(); }
        T const* operator->() const { return &m_locked.get(); }

    private:
        friend class Guarded;
        explicit Reading(Locked locked)
            : m_locked(std::move(locked))
        {
            m_locked.m_counts_as_change = false;
        }

        mutable Locked m_locked;
    };

    Guarded(T value, std::string failed_text, LockRank rank = LockRank::Unordered)
        : m_value(std::move(value))
        , m_failed_text(std::move(failed_text))
        , m_rank(rank)
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    Result<Locked> lock()
    {
        detail::note_lock_taken(m_rank);
        std::unique_lock guard(m_mutex);
        if (m_failed.load() && !recovered()) {
            guard.unlock();
            detail::note_lock_released(m_rank);
            return fail_message(m_failed_text, AppError::Reason::LockFailed);
        }
        return Locked(this, std::move(guard));
    }

    // Like lock(), without waiting: none while another holder has the value. For a caller that
    // waits on a deadline of its own, taking it again between pauses.
    Result<std::optional<Locked>> try_lock()
    {
        detail::note_lock_taken(m_rank);
        std::unique_lock guard(m_mutex, std::try_to_lock);
        if (!guard.owns_lock()) {
            detail::note_lock_released(m_rank);
            return std::nullopt;
        }
        if (m_failed.load() && !recovered()) {
            guard.unlock();
            detail::note_lock_released(m_rank);
            return fail_message(m_failed_text, AppError::Reason::LockFailed);
        }
        return std::optional<Locked>(Locked(this, std::move(guard)));
    }

    // Like lock(), for a holder that only reads.
    Result<Reading> lock_for_reading()
    {
        auto locked = TRY(lock());
        return Reading(std::move(locked));
    }

    // How many times the value was held by lock() (each hold may have changed it); holds
    // for reading do not count. Equal counts mean an unchanged value.
    std::uint64_t changes() const { return m_changes.load(); }

    // Runs body with the value under the lock; an exception escaping body marks the lock
    // failed (until the value recovers, where it can) and is rethrown to the caller.
    template<class Body> auto with(Body&& body) -> Result<std::invoke_result_t<Body, T&>>
    {
        auto locked = TRY(lock());
        if constexpr (std::is_void_v<std::invoke_result_t<Body, T&>>) {
            body(*locked);
            return {};
        } else {
            return body(*locked);
        }
    }

    // True from a holder's unwinding until the value recovered at a later lock(), or for good.
    bool failed() const { return m_failed.load(); }
    std::string const& failed_text() const { return m_failed_text; }

private:
    // Called with the mutex held, by the first lock() after a holder unwound.
    bool recovered()
    {
        if constexpr (RecoversAfterUnwind<T>) {
            bool whole = false;
            try {
                whole = m_value.recover_after_unwind();
            } catch (...) {
                whole = false;
            }
            if (whole)
                m_failed.store(false);
            return whole;
        } else {
            return false;
        }
    }

    std::mutex m_mutex;
    T m_value;
    std::string m_failed_text;
    LockRank m_rank;
    std::atomic<bool> m_failed { false };
    std::atomic<std::uint64_t> m_changes { 0 };
};

}
