#pragma once

#include "common/merge_patch.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the keeper of dashboard changes (kept_changes.hpp) knows of the pages and sessions beside
// the changes themselves. None of these classes locks: the keeper holds its lock around each call.
namespace vanto::kept {

// The last number each page gave, so that an older change of a page is refused. Memory holds the
// pages whose last number is not stored yet, those being taken, and the most recently used others
// up to a bound; the others are looked up where the keeper stores them.
class PageNumbers {
public:
    struct Seen {
        std::int64_t seq = 0;
        // The number the database holds for the page: a page with a higher one is not
        // forgotten until it is stored.
        std::int64_t stored_seq = 0;
        std::uint64_t touched = 0;
        // Changes of the page being taken, which read its number outside the lock.
        std::uint32_t pinned = 0;
    };

    explicit PageNumbers(std::size_t remembered)
        : m_remembered(remembered)
    {
    }

    // The page pinned, when memory holds it.
    Seen* pin(std::string const& page);
    // The page pinned, with `stored` as its number when memory did not hold it yet.
    Seen& pin_with(std::string const& page, std::int64_t stored);
    // A change of the page with this number was taken; answers whether the page had no number
    // waiting to be stored before it.
    bool taken(Seen& seen, std::int64_t seq);
    // A number an earlier run journaled; answers the same.
    bool journaled(std::string const& page, std::int64_t seq);
    // Whether a change of `seen` would be the first of its page waiting to be stored.
    static bool would_be_unstored(Seen const& seen) { return seen.seq <= seen.stored_seq; }
    // The page's last number, when memory holds it.
    std::optional<std::int64_t> seq_of(std::string const& page) const;
    // The pages whose last number waits to be stored, with it.
    std::vector<std::pair<std::string, std::int64_t>> unstored() const;
    // The page's number up to `seq` is stored: answers whether nothing of it waits any more.
    bool stored(std::string const& page, std::int64_t seq);
    std::size_t unstored_count() const { return m_unstored; }
    // Forgets the least recently used unpinned pages beyond the bound whose number is stored.
    void forget() noexcept;

private:
    std::size_t const m_remembered;
    std::map<std::string, Seen> m_pages;
    std::size_t m_unstored = 0;
    std::uint64_t m_clock = 0;
};

// What a page hears of its changes after they were answered as kept: the ones refused (their
// document does not read, or would grow too large), and the records whose change was dropped.
// A note made after a store committed must not fail: it is made ready before the commit (a node
// of a list of its own) and moved in after it, which allocates nothing.
class PageNotes {
public:
    struct Refusal {
        std::string session;
        std::string page;
        std::int64_t seq = 0;
        std::string error;
    };
    struct Dropped {
        std::string session;
        std::string page;
        std::int64_t seq = 0;
        DroppedRecord record;
    };

    PageNotes(std::size_t remembered_dropped, std::size_t refusals_per_page)
        : m_remembered_dropped(remembered_dropped)
        , m_refusals_per_page(refusals_per_page)
    {
    }

    // What a refusal costs in memory, counted with the kept changes: never more than the kept
    // change it takes the place of.
    static std::size_t refusal_cost(Refusal const& refusal);

    // Every refusal is kept until its page says it heard of it (heard()), whatever the page sends
    // meanwhile: none is forgotten to make room, so that a page never reads a refused change as
    // stored. Only a page's oldest beyond `refusals_per_page` go, since a page that hears of a
    // later refusal takes its earlier changes for refused as well. Their cost is bounded with
    // the kept changes'. Moves the refusal out of `ready`; answers the cost added (less what
    // went).
    std::ptrdiff_t refuse(std::list<Refusal>& ready, std::list<Refusal>::iterator refusal) noexcept;
    std::vector<Refusal> refusals(std::string const& session, std::string const& page) const;
    // The page's refusals of every session, as the keeper stores them with the page's number.
    std::vector<Refusal> refusals_of_page(std::string const& page) const;
    // Takes the refusal of the page's change with this number, if any; `released` gets its cost.
    std::optional<Refusal> take_refusal(
        std::string const& session, std::string const& page, std::int64_t seq, std::size_t& released);
    // Forgets the page's refusals up to `seq`, which the page says it heard of; answers the cost
    // released.
    std::size_t heard(std::string const& session, std::string const& page, std::int64_t seq) noexcept;

    // Moves the note out of `ready`, forgetting the oldest beyond the bound.
    void drop(std::list<Dropped>& ready, std::list<Dropped>::iterator dropped) noexcept;
    std::vector<Dropped> dropped(std::string const& session, std::string const& page) const;
    std::vector<DroppedRecord> dropped_by(std::string const& session, std::string const& page, std::int64_t seq) const;

private:
    // Oldest first; bounded by what the keeper lets them cost.
    std::list<Refusal> m_refusals;
    std::size_t const m_remembered_dropped;
    std::size_t const m_refusals_per_page;
    std::list<Dropped> m_dropped;
};

// When each session's document was last stored, told by stamps that only grow: a read or a size
// check that reads the database without the keeper's lock tells by them whether a store of its
// session began or ended meanwhile, and reads again when one did.
class SessionStores {
public:
    // Holds `remembered` stores from the start, so that noting one allocates nothing.
    explicit SessionStores(std::size_t remembered);

    std::uint64_t now() const { return m_clock; }
    // A store of the session began or ended.
    void note(std::string const& session) noexcept;
    // Whether a store of the session was noted after `stamp`; true when that is no longer known.
    // Sessions are told apart by a hash: two that share one only make a read read again.
    bool since(std::string const& session, std::uint64_t stamp) const;
    // The sessions whose document a store is committing, one entry per store under way (a whole
    // document and a try may overlap): a read of one now may find it either way. An entry is made
    // ready beforehand (ready_commit), so that marking allocates nothing, and goes with its store.
    using Commit = std::list<std::string>::iterator;
    static std::list<std::string> ready_commit(std::string const& session);
    Commit committing(std::list<std::string>& ready) noexcept;
    void committed(Commit commit) noexcept { m_committing.erase(commit); }
    bool is_committing(std::string const& session) const;

private:
    struct Store {
        std::uint64_t stamp = 0;
        std::size_t session = 0;
    };
    // A ring of the last stores: the one with stamp n at n % size.
    std::vector<Store> m_recent;
    std::uint64_t m_clock = 0;
    std::list<std::string> m_committing;
};

}
