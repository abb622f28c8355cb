#pragma once

#include "common/app_error.hpp"

#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace vanto {

// The order in which the few ordered locks of the shared state may be taken. The TikTok
// state lock and the YouTube state lock may each be held while the database lock is taken,
// never the reverse; the two are never held together.
enum class LockRank : int {
    Unordered = 0,
    TikTok = 1,
    Youtube = 2,
    Database = 3,
};

namespace detail {
void note_lock_taken(LockRank rank);
void note_lock_released(LockRank rank);
}

// A value behind a mutex that, like a poisoned lock, remembers when a holder unwound by
// exception: from then on every lock() answers the fixed failure text instead of handing
// out a value that may be half-updated. The other locks of the state are unaffected.
template<class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions_at_lock(other.m_exceptions_at_lock)
        {
        }
        Locked& operator=(Locked&&) = delete;
        ~Locked()
        {
            if (!m_owner)
                return;
            if (std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_failed.store(true);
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
        if (m_failed.load()) {
            guard.unlock();
            detail::note_lock_released(m_rank);
            return fail_message(m_failed_text);
        }
        return Locked(this, std::move(guard));
    }

    // Runs body with the value under the lock; an exception escaping body marks the lock
    // failed and is rethrown to the caller.
    template<class Body>
    auto with(Body&& body) -> Result<std::invoke_result_t<Body, T&>>
    {
        auto locked = TRY(lock());
        if constexpr (std::is_void_v<std::invoke_result_t<Body, T&>>) {
            body(*locked);
            return {};
        } else {
            return body(*locked);
        }
    }

    bool failed() const { return m_failed.load(); }
    std::string const& failed_text() const { return m_failed_text; }

private:
    std::mutex m_mutex;
    T m_value;
    std::string m_failed_text;
    LockRank m_rank;
    std::atomic<bool> m_failed { false };
};

}
