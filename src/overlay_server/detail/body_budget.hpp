#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace vanto::overlay::detail {

// The request bodies the server holds in memory at once, across every connection. Each
// connection alone is bounded by the request size, but hundreds of them sending large
// bodies slowly would hold hundreds of megabytes. What counts is what is held: a body's lease
// grows as its bytes are read, at most one read ahead, so a slow upload holds what it has
// sent rather than what it declared. A body that cannot grow waits, unread, until others
// have been handled.
//
// Readers draw on the same budget (the reply a read builds, a reply held while it is written)
// but never on its last quarter, which is the requests with a body's alone: whatever the
// readers hold, from any site, a change or a test event finds room beside them. A read with no
// other read beside it, and the bodies within their quarter, still passes, so that any document
// the size limit admits can be read; the bodies then count what it holds only up to the readers'
// share, which leaves them their quarter as before.
//
// A read that finds no room waits its turn, first come first served, rather than being refused:
// a page that saves again and again always holds a body, and reads that passed only when none
// was held would never pass. While a read waits, the bodies keep to their own quarter (a body
// alone still passes), so that the room it waits for comes.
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
        std::uint64_t bytes() const { return m_bytes; }
        // Makes the lease `bytes` large when the budget has room (or holds nothing beside
        // it); false, and the lease unchanged, when it has not.
        bool grow_to(std::uint64_t bytes);
        // Gives back all but `bytes` (a handler done with what it parsed, the text still held).
        void shrink_to(std::uint64_t bytes);
        void release();

    private:
        friend class BodyBudget;
        enum class Holder : std::uint8_t { Request, SharedReply, Read };
        Lease(BodyBudget& budget, std::uint64_t bytes, Holder holder = Holder::Request)
            : m_budget(&budget)
            , m_bytes(bytes)
            , m_holder(holder)
            , m_counted_read(holder == Holder::Read && bytes > 0)
        {
        }

        BodyBudget* m_budget = nullptr;
        std::uint64_t m_bytes = 0;
        Holder m_holder = Holder::Request;
        // Whether the budget counts it among the reads beside which no other is alone: a read
        // of no bytes is none, and a read's lease keeps its place among them until it goes.
        bool m_counted_read = false;
    };

    // A lease of `bytes`, or an empty one when they do not fit now. A body larger than the
    // whole budget is let in when nothing else is held (unless the budget says otherwise), so
    // that no request the size limit admits can wait for ever.
    Lease try_take(std::uint64_t bytes);
    // A lease of bytes that are held already, whether they fit or not.
    Lease take_held(std::uint64_t bytes);
    // A lease for a read's reply while it is built. One that does not fit now waits its turn, at
    // most the read wait (set_read_wait), behind the reads that came first; nothing when that
    // passes, when MAX_WAITING_READS wait already, when it could never fit, or once the waits
    // are stopped.
    Lease take_read(std::uint64_t bytes);
    // The reads waiting their turn now.
    std::size_t waiting_reads() const { return m_waiting.load(); }
    void set_read_wait(std::chrono::milliseconds wait) { m_read_wait.store(wait); }
    // Ends every wait, at once and from then on: the server stops.
    void stop_waits();
    // A reply built for one request, held while it is written, whether it fits or not.
    Lease take_held_reply(std::uint64_t bytes);
    // The same for a reply shared between requests (reply_cache.hpp). Its bytes count against
    // the budget as any others, but a request is still alone beside them: the cache keeps its
    // replies for as long as they are current, and a large body would otherwise never pass.
    Lease take_held_shared_reply(std::uint64_t bytes);
    std::uint64_t held() const { return held_in(m_held.load()); }
    // What the readers may hold: all but the share kept for the requests with a body.
    std::uint64_t readers_share() const;
    std::uint64_t size() const { return m_bytes.load(); }
    // Whether a lease larger than the whole budget is let in when nothing else is held.
    enum class Alone : std::uint8_t { MayPass, MayNot };
    // Any time: leases already taken keep what they hold. A budget that is all the memory there
    // is to be had lets no lease pass it, alone or not.
    void set_size(std::uint64_t bytes, Alone alone = Alone::MayPass)
    {
        m_alone.store(alone);
        m_bytes.store(bytes);
    }

    // Reads waiting at once; one more is refused at once. Each holds a handler's thread.
    static constexpr std::size_t MAX_WAITING_READS = 8;

    // For tests: runs each time a read has looked at what is held and is about to take its
    // bytes, so that a test can have another read come in between.
    void on_read_look(std::function<void()> hook) { m_read_looked = std::move(hook); }

private:
    // What m_held holds: the bytes held in its low bits and, above them, how many reads hold
    // some of them. The bytes held are never near a terabyte (they are in memory, or charged for
    // a document the size limit admits), and the reads are bounded by the connections.
    static constexpr unsigned READS_SHIFT = 40;
    static constexpr std::uint64_t ONE_READ = std::uint64_t { 1 } << READS_SHIFT;
    static std::uint64_t held_in(std::uint64_t word) { return word & (ONE_READ - 1); }
    static std::uint64_t reads_in(std::uint64_t word) { return word >> READS_SHIFT; }

    enum class LeaseEnds : std::uint8_t { No, Yes };
    void give_back(std::uint64_t bytes, Lease::Holder holder, bool counted_read, LeaseEnds ends);
    // Takes the read's lease when it fits now; with the turn's lock held when reads wait.
    Lease take_read_now(std::uint64_t bytes);
    // Whether bodies may hold `requests` bytes with a read waiting: within their quarter.
    bool within_bodies_quarter(std::uint64_t requests) const;
    std::uint64_t requests_held(std::uint64_t held) const;
    // Wakes the waiting reads when there are any.
    void wake_reads();
    // Whether a request whose lease holds `own` bytes is alone when `held` are held in all.
    bool alone(std::uint64_t held, std::uint64_t own) const;
    // Of `held`, what a request with a body counts: the readers' part only up to their share.
    std::uint64_t counted_by_bodies(std::uint64_t held) const;

    std::atomic<std::uint64_t> m_bytes { 64ULL * 1024 * 1024 };
    std::atomic<Alone> m_alone { Alone::MayPass };
    // The bytes held and the reads among their holders, in one word, so that a read that finds
    // no other read beside it takes its bytes and counts itself in one step: two reads can never
    // both pass as alone.
    std::atomic<std::uint64_t> m_held { 0 };
    // Of the bytes held, the shared replies', and the reads' and replies'.
    std::atomic<std::uint64_t> m_shared_replies { 0 };
    std::atomic<std::uint64_t> m_reads { 0 };

    // The reads waiting their turn, by the number each was given as it came (0: a free place),
    // so that no waiting allocates.
    std::mutex m_turns;
    std::condition_variable m_turn_wake;
    std::array<std::uint64_t, MAX_WAITING_READS> m_turn_numbers {};
    std::uint64_t m_next_turn = 0;
    bool m_waits_stopped = false;
    std::atomic<std::size_t> m_waiting { 0 };
    std::atomic<std::chrono::milliseconds> m_read_wait { std::chrono::milliseconds(10'000) };
    std::function<void()> m_read_looked;
};

// What handling `body` may cost once parsed, charged to the budget before it is parsed, so that
// many large requests at once are answered busy instead of running the process out of memory.
std::uint64_t handling_cost(std::string_view body);
// The same for a stored document of `stored_bytes` that a reply reads, parses and writes out
// again, told from its size alone, without reading it.
std::uint64_t stored_read_cost(std::uint64_t stored_bytes);
// The same for one sent as it is stored: its sealed bytes and its text.
std::uint64_t stored_text_cost(std::uint64_t stored_bytes);

}
