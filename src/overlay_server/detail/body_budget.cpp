#include "overlay_server/detail/body_budget.hpp"

#include <algorithm>
#include <utility>

namespace vanto::overlay::detail {

namespace {

// What handling a body may allocate: copies of its text (the parsed strings, the document
// written back, the database's copy), and for each value a parsed JSON document holds, its node
// with the slack of the container that grows to hold it. A body of small numbers parses to many
// times its text.
constexpr std::uint64_t HANDLING_TEXT_COPIES = 4;
constexpr std::uint64_t HANDLING_BYTES_PER_VALUE = 64;
// The readers may hold all of the budget but this share of it, which is the bodies' alone.
constexpr std::uint64_t BODIES_SHARE_DIVISOR = 4;
// A stored document's values cannot be counted without reading it: it is charged as one dense
// with short members, a value for every few bytes of its text, 20 times its size. Measured on the
// release build, a read with a kept change grows the program's peak by 16 times the text for
// 5.8 MB of small records, 10 times for an array of digits and 3 times for long texts: the
// charge holds for the densest documents a page writes.
constexpr std::uint64_t STORED_BYTES_PER_VALUE = 4;

}

std::uint64_t handling_cost(std::string_view body)
{
    // Every value past the first follows one of these; one inside a string only makes the
    // charge larger.
    auto const values = 1 + std::ranges::count_if(body, [](char c) { return c == ',' || c == ':' || c == '['; });
    return body.size() * HANDLING_TEXT_COPIES + static_cast<std::uint64_t>(values) * HANDLING_BYTES_PER_VALUE;
}

std::uint64_t stored_read_cost(std::uint64_t stored_bytes)
{
    return stored_bytes * (HANDLING_TEXT_COPIES + HANDLING_BYTES_PER_VALUE / STORED_BYTES_PER_VALUE);
}

std::uint64_t stored_text_cost(std::uint64_t stored_bytes) { return stored_bytes * 2; }

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr))
    , m_bytes(std::exchange(other.m_bytes, 0))
    , m_holder(other.m_holder)
    , m_counted_read(std::exchange(other.m_counted_read, false))
{
}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
        m_holder = other.m_holder;
        m_counted_read = std::exchange(other.m_counted_read, false);
    }
    return *this;
}

void BodyBudget::Lease::release()
{
    if (auto* budget = std::exchange(m_budget, nullptr))
        budget->give_back(std::exchange(m_bytes, 0), m_holder, std::exchange(m_counted_read, false), LeaseEnds::Yes);
}

std::uint64_t BodyBudget::readers_share() const
{
    auto const size = m_bytes.load();
    return size - size / BODIES_SHARE_DIVISOR;
}

std::uint64_t BodyBudget::counted_by_bodies(std::uint64_t held) const
{
    auto const readers = m_reads.load() + m_shared_replies.load();
    auto const share = readers_share();
    auto const beyond = readers > share ? readers - share : 0;
    return held > beyond ? held - beyond : 0;
}

BodyBudget::Lease BodyBudget::try_take(std::uint64_t bytes)
{
    auto word = m_held.load();
    auto const size = m_bytes.load();
    while (true) {
        auto const held = held_in(word);
        auto const counted = counted_by_bodies(held);
        bool fits = alone(held, 0)
            || (counted <= size && bytes <= size - counted
                && (m_waiting.load() == 0 || within_bodies_quarter(requests_held(held) + bytes)));
        if (!fits)
            return {};
        if (m_held.compare_exchange_weak(word, word + bytes))
            return Lease(*this, bytes);
    }
}

BodyBudget::Lease BodyBudget::take_read_now(std::uint64_t bytes)
{
    auto word = m_held.load();
    auto const share = readers_share();
    auto const counted = bytes > 0 ? ONE_READ : 0;
    while (true) {
        auto const held = held_in(word);
        // Beside no other read, with the bodies within their quarter: what the bodies could
        // have come to beside it anyway, had it come first.
        bool const by_itself
            = m_alone.load() == Alone::MayPass && reads_in(word) == 0 && within_bodies_quarter(requests_held(held));
        bool fits = by_itself || (held <= share && bytes <= share - held);
        if (!fits)
            return {};
        if (m_read_looked)
            m_read_looked();
        // Fails when another read came in between: it is looked at again beside that one.
        if (m_held.compare_exchange_weak(word, word + bytes + counted)) {
            m_reads.fetch_add(bytes);
            return Lease(*this, bytes, Lease::Holder::Read);
        }
    }
}

BodyBudget::Lease BodyBudget::take_read(std::uint64_t bytes)
{
    // With none waiting, none is passed over.
    if (m_waiting.load() == 0) {
        if (auto lease = take_read_now(bytes))
            return lease;
    }
    // Under a budget that is all the memory there is, a read larger than the readers' share
    // never fits.
    if (m_alone.load() != Alone::MayPass && bytes > readers_share())
        return {};
    std::unique_lock lock(m_turns);
    auto place = std::ranges::find(m_turn_numbers, 0);
    if (m_waits_stopped || place == m_turn_numbers.end())
        return {};
    auto const number = ++m_next_turn;
    *place = number;
    // Counted before the first look, so that whatever is given back from then on wakes it.
    m_waiting.fetch_add(1);
    auto const first = [&] {
        return std::ranges::none_of(m_turn_numbers, [&](std::uint64_t other) { return other != 0 && other < number; });
    };
    Lease lease;
    m_turn_wake.wait_for(lock, m_read_wait.load(), [&] {
        if (m_waits_stopped)
            return true;
        if (first())
            lease = take_read_now(bytes);
        return static_cast<bool>(lease);
    });
    *place = 0;
    m_waiting.fetch_sub(1);
    // The next in line may be first now, and what it waits for there already.
    m_turn_wake.notify_all();
    return lease;
}

void BodyBudget::stop_waits()
{
    {
        std::lock_guard lock(m_turns);
        m_waits_stopped = true;
    }
    m_turn_wake.notify_all();
}

void BodyBudget::wake_reads()
{
    if (m_waiting.load() == 0)
        return;
    // Taken and let go, so that a read that has just looked and found no room is waiting before
    // it is woken.
    {
        std::lock_guard lock(m_turns);
    }
    m_turn_wake.notify_all();
}

BodyBudget::Lease BodyBudget::take_held(std::uint64_t bytes)
{
    m_held.fetch_add(bytes);
    return Lease(*this, bytes);
}

BodyBudget::Lease BodyBudget::take_held_reply(std::uint64_t bytes)
{
    // Held first and let go of last, so that a look in between finds more held by requests,
    // never less.
    m_held.fetch_add(bytes + (bytes > 0 ? ONE_READ : 0));
    m_reads.fetch_add(bytes);
    return Lease(*this, bytes, Lease::Holder::Read);
}

BodyBudget::Lease BodyBudget::take_held_shared_reply(std::uint64_t bytes)
{
    m_shared_replies.fetch_add(bytes);
    m_held.fetch_add(bytes);
    return Lease(*this, bytes, Lease::Holder::SharedReply);
}

// The counts are not read at once: a reply or read taken or let go of in between may tip one
// look either way, which changes only which request goes first, never what is counted.
bool BodyBudget::alone(std::uint64_t held, std::uint64_t own) const
{
    return m_alone.load() == Alone::MayPass && requests_held(held) <= own;
}

std::uint64_t BodyBudget::requests_held(std::uint64_t held) const
{
    auto const others = m_shared_replies.load() + m_reads.load();
    return held > others ? held - others : 0;
}

bool BodyBudget::within_bodies_quarter(std::uint64_t requests) const
{
    return requests <= m_bytes.load() - readers_share();
}

bool BodyBudget::Lease::grow_to(std::uint64_t bytes)
{
    if (!m_budget || bytes <= m_bytes)
        return m_budget != nullptr;
    auto extra = bytes - m_bytes;
    auto& held_now = m_budget->m_held;
    auto const size = m_budget->m_bytes.load();
    auto word = held_now.load();
    while (true) {
        auto const held = held_in(word);
        auto const counted = m_budget->counted_by_bodies(held);
        bool fits = m_budget->alone(held, m_bytes)
            || (counted <= size && extra <= size - counted
                && (m_budget->m_waiting.load() == 0
                    || m_budget->within_bodies_quarter(m_budget->requests_held(held) + extra)));
        if (!fits)
            return false;
        if (held_now.compare_exchange_weak(word, word + extra)) {
            m_bytes = bytes;
            return true;
        }
    }
}

void BodyBudget::Lease::shrink_to(std::uint64_t bytes)
{
    if (!m_budget || bytes >= m_bytes)
        return;
    m_budget->give_back(std::exchange(m_bytes, bytes) - bytes, m_holder, m_counted_read, LeaseEnds::No);
}

void BodyBudget::give_back(std::uint64_t bytes, Lease::Holder holder, bool counted_read, LeaseEnds ends)
{
    if (holder == Lease::Holder::SharedReply)
        m_shared_replies.fetch_sub(bytes);
    if (holder == Lease::Holder::Read)
        m_reads.fetch_sub(bytes);
    m_held.fetch_sub(bytes + (counted_read && ends == LeaseEnds::Yes ? ONE_READ : 0));
    wake_reads();
}

}
