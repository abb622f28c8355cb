/*
 * Keeps the memory side of the pages' change numbers, of the refusals and dropped records pages
 * are to hear of, and of recent session stores. Nothing here locks: KeptChanges makes its calls
 * with its own mutex held. Numbers, dropped notes and stores are trimmed by count, while refusals
 * report their cost so that the caller can bound them.
 */
#include "shell/kept_change_pages.hpp"

#include <algorithm>

namespace vanto::kept {

namespace {

// What a refusal holds beside its texts: its place in the page's list and the map's node.
constexpr std::size_t REFUSAL_OVERHEAD = 128;

}

// Null means that memory does not hold the page; the caller then looks up the stored number and
// uses pin_with. While pinned is above zero forget() passes the entry over, so the pointer can be
// kept until the caller lowers it.
PageNumbers::Seen* PageNumbers::pin(std::string const& page)
{
    auto seen = m_pages.find(page);
    if (seen == m_pages.end())
        return nullptr;
    seen->second.touched = ++m_clock;
    ++seen->second.pinned;
    return &seen->second;
}

// An entry already there keeps its own numbers: with 7 passed in and 9 in memory, 9 stands. A new
// one takes the number as both seq and stored_seq, so it does not count as unstored.
PageNumbers::Seen& PageNumbers::pin_with(std::string const& page, std::int64_t stored)
{
    auto [seen, added] = m_pages.try_emplace(page, Seen { stored, stored, 0, 0 });
    seen->second.touched = ++m_clock;
    ++seen->second.pinned;
    // Runs after the pin, since it could otherwise erase the new entry when all others are
    // unstored or pinned.
    if (added)
        forget();
    return seen->second;
}

// The number is set without a comparison, so the caller must have refused older ones. The unstored
// test comes before seq moves, so a page is counted once however many changes follow.
bool PageNumbers::taken(Seen& seen, std::int64_t seq)
{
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
    seen.seq = std::max(seen.seq, seq);
    seen.touched = ++m_clock;
    return newly_unstored;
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

// With seq at 9, storing 7 answers false because 9 is still owed; storing 9 then answers true and
// lowers the count. A repeated call answers false, so the count is not lowered twice.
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

// Unstored pages are added to the limit, so they take no room from the remembered ones. Pinned
// pages are not, so the map may stay above it until they are released.
void PageNumbers::forget() noexcept
{
    while (m_pages.size() > m_remembered + m_unstored) {
        auto oldest = m_pages.end();
        for (auto page = m_pages.begin(); page != m_pages.end(); ++page) {
            if (page->second.seq > page->second.stored_seq || page->second.pinned > 0)
                continue;
            if (oldest == m_pages.end() || page->second.touched < oldest->second.touched)
                oldest = page;
        }
        if (oldest == m_pages.end())
            return;
        m_pages.erase(oldest);
    }
}

std::size_t PageNotes::refusal_cost(Refusal const& refusal)
{
    return refusal.session.size() + refusal.page.size() + refusal.error.size() + REFUSAL_OVERHEAD;
}

std::size_t PageNotes::refuse(Refusal refusal)
{
    // Measured before the move below empties the texts.
    auto const cost = refusal_cost(refusal);
    m_refusals[PageKey { refusal.session, refusal.page }].push_back(std::move(refusal));
    return cost;
}

std::vector<PageNotes::Refusal> PageNotes::refusals(std::string const& session, std::string const& page) const
{
    auto found = m_refusals.find(PageKey { session, page });
    return found == m_refusals.end() ? std::vector<Refusal>() : found->second;
}

// Adds the freed cost to released rather than setting it, and leaves it alone when nothing
// matches.
std::optional<PageNotes::Refusal> PageNotes::take_refusal(
    std::string const& session, std::string const& page, std::int64_t seq, std::size_t& released)
{
    auto found = m_refusals.find(PageKey { session, page });
    if (found == m_refusals.end())
        return std::nullopt;
    auto& list = found->second;
    auto refusal = std::ranges::find(list, seq, &Refusal::seq);
    if (refusal == list.end())
        return std::nullopt;
    std::optional<Refusal> taken(std::move(*refusal));
    list.erase(refusal);
    released += refusal_cost(*taken);
    if (list.empty())
        m_refusals.erase(found);
    return taken;
}

// Drops the refusals below seq and keeps the rest: for 5, those of 3 and 4 go and that of 5 stays.
std::size_t PageNotes::answered(std::string const& session, std::string const& page, std::int64_t seq)
{
    auto found = m_refusals.find(PageKey { session, page });
    if (found == m_refusals.end())
        return 0;
    std::size_t released = 0;
    std::erase_if(found->second, [&](Refusal const& refusal) {
        if (refusal.seq >= seq)
            return false;
        released += refusal_cost(refusal);
        return true;
    });
    if (found->second.empty())
        m_refusals.erase(found);
    return released;
}

void PageNotes::drop(Dropped dropped)
{
    m_dropped.push_back(std::move(dropped));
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

void SessionStores::note(std::string const& session)
{
    m_recent.emplace_back(++m_clock, session);
    if (m_recent.size() > m_remembered)
        m_recent.pop_front();
}

// With stores 5 to 8 remembered, stamp 4 is answered by searching them, but stamp 3 answers true,
// because the forgotten store 4 may have been this session's.
bool SessionStores::since(std::string const& session, std::uint64_t stamp) const
{
    if (stamp == m_clock)
        return false;
    // Stamps older than the oldest remembered are no longer told apart: taken as a store.
    if (m_recent.empty() || m_recent.front().first > stamp + 1)
        return true;
    return std::ranges::any_of(
        m_recent, [&](auto const& store) { return store.first > stamp && store.second == session; });
}

}
