/*
 * Keeps the keeper's side knowledge in memory: page numbers, notes of refused and dropped changes,
 * and stamps of stores per session. A page is pinned, its change taken, and its number later
 * reported as stored, after which forget() may let the page go. Notes and commit marks are built
 * in a caller's list and spliced in, so recording them after a commit needs no allocation. Costs
 * are returned to the caller, which keeps the total.
 */
#include "dashboard_documents/kept_change_pages.hpp"

#include <algorithm>
#include <iterator>

namespace vanto::kept {

namespace {

// What a refusal holds beside its texts: its place in the page's list and the map's node.
constexpr std::size_t REFUSAL_OVERHEAD = 128;

}

PageNumbers::Seen* PageNumbers::pin(std::string const& page)
{
    auto seen = m_pages.find(page);
    if (seen == m_pages.end())
        return nullptr;
    seen->second.touched = ++m_clock;
    ++seen->second.pinned;
    return &seen->second;
}

// Map nodes do not move, so the returned reference stays valid while the pin keeps forget() from
// erasing the page.
PageNumbers::Seen& PageNumbers::pin_with(std::string const& page, std::int64_t stored)
{
    // When another taker put the page back first, its entry stays and `stored` is ignored, as it
    // may be older.
    auto [seen, added] = m_pages.try_emplace(page, Seen { stored, stored, 0, 0 });
    seen->second.touched = ++m_clock;
    ++seen->second.pinned;
    if (added)
        forget();
    return seen->second;
}

bool PageNumbers::taken(Seen& seen, std::int64_t seq)
{
    // Asked before seq moves, since afterwards the page would look as if it had been waiting
    // already, and m_unstored would miss it.
    bool const newly_unstored = would_be_unstored(seen);
    if (newly_unstored)
        ++m_unstored;
    seen.seq = seq;
    seen.touched = ++m_clock;
    return newly_unstored;
}

bool PageNumbers::journaled(std::string const& page, std::int64_t seq)
{
    auto& seen = m_pages[page];
    bool const newly_unstored = would_be_unstored(seen);
    if (newly_unstored)
        ++m_unstored;
    // Journal lines may repeat a page: 5 and then 3 leaves 5, and the page is counted once.
    seen.seq = std::max(seen.seq, seq);
    seen.touched = ++m_clock;
    return newly_unstored;
}

std::optional<std::int64_t> PageNumbers::seq_of(std::string const& page) const
{
    auto seen = m_pages.find(page);
    return seen == m_pages.end() ? std::nullopt : std::optional<std::int64_t>(seen->second.seq);
}

std::vector<std::pair<std::string, std::int64_t>> PageNumbers::unstored() const
{
    std::vector<std::pair<std::string, std::int64_t>> pages;
    for (auto const& [page, seen] : m_pages) {
        if (seen.seq > seen.stored_seq)
            pages.emplace_back(page, seen.seq);
    }
    return pages;
}

// With seq 7 and stored_seq 4, storing 6 answers false because 7 still waits; storing 7 then
// answers true and lowers the count once.
bool PageNumbers::stored(std::string const& page, std::int64_t seq)
{
    auto seen = m_pages.find(page);
    if (seen == m_pages.end() || seen->second.seq <= seen->second.stored_seq)
        return false;
    seen->second.stored_seq = std::max(seen->second.stored_seq, seq);
    if (seen->second.seq > seen->second.stored_seq)
        return false;
    --m_unstored;
    return true;
}

void PageNumbers::forget() noexcept
{
    // Waiting pages do not use up the bound: with 100 remembered and 3 waiting, 103 may stay. Each
    // round scans the whole map for one page to erase.
    while (m_pages.size() > m_remembered + m_unstored) {
        auto oldest = m_pages.end();
        for (auto page = m_pages.begin(); page != m_pages.end(); ++page) {
            if (page->second.seq > page->second.stored_seq || page->second.pinned > 0)
                continue;
            if (oldest == m_pages.end() || page->second.touched < oldest->second.touched)
                oldest = page;
        }
        // What is left is pinned or waiting, so the map stays over its bound until a later call.
        if (oldest == m_pages.end())
            return;
        m_pages.erase(oldest);
    }
}

std::size_t PageNotes::refusal_cost(Refusal const& refusal)
{
    return refusal.session.size() + refusal.page.size() + refusal.error.size() + REFUSAL_OVERHEAD;
}

// The answer can be negative: a refusal costing 200 that pushes out one of 250 answers -50.
std::ptrdiff_t PageNotes::refuse(std::list<Refusal>& ready, std::list<Refusal>::iterator refusal) noexcept
{
    auto added = static_cast<std::ptrdiff_t>(refusal_cost(*refusal));
    std::size_t of_page = 0;
    for (auto const& kept : m_refusals)
        of_page += kept.page == refusal->page ? 1 : 0;
    // Stops one below the limit to leave room for the new refusal: with a limit of 3 and 3 kept,
    // the oldest goes. The list runs oldest first, and a page's refusals count across its
    // sessions.
    for (auto kept = m_refusals.begin(); kept != m_refusals.end() && of_page >= m_refusals_per_page;) {
        if (kept->page != refusal->page) {
            ++kept;
            continue;
        }
        added -= static_cast<std::ptrdiff_t>(refusal_cost(*kept));
        kept = m_refusals.erase(kept);
        --of_page;
    }
    m_refusals.splice(m_refusals.end(), ready, refusal);
    return added;
}

std::vector<PageNotes::Refusal> PageNotes::refusals(std::string const& session, std::string const& page) const
{
    std::vector<Refusal> found;
    for (auto const& refusal : m_refusals) {
        if (refusal.session == session && refusal.page == page)
            found.push_back(refusal);
    }
    return found;
}

std::vector<PageNotes::Refusal> PageNotes::refusals_of_page(std::string const& page) const
{
    std::vector<Refusal> found;
    for (auto const& refusal : m_refusals) {
        if (refusal.page == page)
            found.push_back(refusal);
    }
    return found;
}

std::optional<PageNotes::Refusal> PageNotes::take_refusal(
    std::string const& session, std::string const& page, std::int64_t seq, std::size_t& released)
{
    auto refusal = std::ranges::find_if(m_refusals, [&](Refusal const& refusal) {
        return refusal.seq == seq && refusal.page == page && refusal.session == session;
    });
    if (refusal == m_refusals.end())
        return std::nullopt;
    std::optional<Refusal> taken(std::move(*refusal));
    m_refusals.erase(refusal);
    // Measured on the moved-out copy, because the list's node had lost its texts by then. Added to
    // `released`, not assigned, so the caller must start it at zero.
    released += refusal_cost(*taken);
    return taken;
}

std::size_t PageNotes::heard(std::string const& session, std::string const& page, std::int64_t seq) noexcept
{
    std::size_t released = 0;
    for (auto refusal = m_refusals.begin(); refusal != m_refusals.end();) {
        if (refusal->seq > seq || refusal->page != page || refusal->session != session) {
            ++refusal;
            continue;
        }
        released += refusal_cost(*refusal);
        refusal = m_refusals.erase(refusal);
    }
    return released;
}

void PageNotes::drop(std::list<Dropped>& ready, std::list<Dropped>::iterator dropped) noexcept
{
    m_dropped.splice(m_dropped.end(), ready, dropped);
    // One note enters per call, so removing one is enough to hold the bound, which is shared by
    // the pages together.
    if (m_dropped.size() > m_remembered_dropped)
        m_dropped.pop_front();
}

std::vector<PageNotes::Dropped> PageNotes::dropped(std::string const& session, std::string const& page) const
{
    std::vector<Dropped> found;
    for (auto const& note : m_dropped) {
        if (note.session == session && note.page == page)
            found.push_back(note);
    }
    return found;
}

std::vector<DroppedRecord> PageNotes::dropped_by(
    std::string const& session, std::string const& page, std::int64_t seq) const
{
    std::vector<DroppedRecord> found;
    for (auto const& note : m_dropped) {
        if (note.session == session && note.page == page && note.seq == seq)
            found.push_back(note.record);
    }
    return found;
}

SessionStores::SessionStores(std::size_t remembered)
    : m_recent(std::max<std::size_t>(remembered, 1))
{
}

void SessionStores::note(std::string const& session) noexcept
{
    ++m_clock;
    // With 4 slots, stamp 5 lands in slot 1 and overwrites stamp 1.
    m_recent[m_clock % m_recent.size()] = Store { m_clock, std::hash<std::string> {}(session) };
}

std::list<std::string> SessionStores::ready_commit(std::string const& session)
{
    return std::list<std::string> { session };
}

SessionStores::Commit SessionStores::committing(std::list<std::string>& ready) noexcept
{
    // Splicing keeps the node, so the iterator handed back stays valid until its own entry is
    // erased, whatever other commits come and go. `ready` must hold an entry.
    m_committing.splice(m_committing.end(), ready, ready.begin());
    return std::prev(m_committing.end());
}

bool SessionStores::is_committing(std::string const& session) const
{
    return std::ranges::find(m_committing, session) != m_committing.end();
}

bool SessionStores::since(std::string const& session, std::uint64_t stamp) const
{
    if (stamp == m_clock)
        return false;
    // Stamps older than the oldest remembered are no longer told apart: taken as a store.
    if (m_clock - stamp > m_recent.size())
        return true;
    auto const hash = std::hash<std::string> {}(session);
    // With 4 slots and the clock at 5, stamp 2 checks slots 3, 0 and 1, which still hold stamps 3
    // to 5; stamp 0 was answered above.
    for (auto at = stamp + 1; at <= m_clock; ++at) {
        if (m_recent[at % m_recent.size()].session == hash)
            return true;
    }
    return false;
}

}
