#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vanto::overlay::detail {

// The request bodies the server holds in memory at once, across every connection. Each
// connection alone is bounded by the request size, but hundreds of them sending large
// bodies slowly would hold hundreds of megabytes; a body that does not fit waits, unread,
// until others have been handled.
class BodyBudget {
public:
    BodyBudget() = default;
    BodyBudget(BodyBudget const&) = delete;
    BodyBudget& operator=(BodyBudget const&) = delete;

    // A share of the budget, given back when it goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        ~Lease() { release(); }

        explicit operator bool() const { return m_budget != nullptr; }
        void release();

    private:
        friend class BodyBudget;
        Lease(BodyBudget& budget, std::uint64_t bytes)
            : m_budget(&budget)
            , m_bytes(bytes)
        {
        }

        BodyBudget* m_budget = nullptr;
        std::uint64_t m_bytes = 0;
    };

    // A lease of `bytes`, or an empty one when they do not fit now. A body larger than the
    // whole budget is let in when nothing else is held, so that no request the size limit
    // admits can wait for ever.
    Lease try_take(std::uint64_t bytes);
    std::uint64_t held() const { return m_held.load(); }
    // Before the first lease.
    void set_size(std::uint64_t bytes) { m_bytes = bytes; }

private:
    void give_back(std::uint64_t bytes);

    std::uint64_t m_bytes = 64ULL * 1024 * 1024;
    std::atomic<std::uint64_t> m_held { 0 };
};

}
