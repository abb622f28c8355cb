#pragma once

#include "common/app_error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/merge_patch.hpp"
#include "common/thread_group.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/kept_change_pages.hpp"
#include "dashboard_documents/state_journal.hpp"
#include "store/store_ref.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace vanto {

inline constexpr char const* STATE_JOURNAL_FILE = "state-journal";
// The largest patch a page may send (as compact JSON); the one a leaving page sends stays far
// below it.
inline constexpr std::size_t MAX_STATE_CHANGE_BYTES = 1024 * 1024;
// What the kept changes may cost in memory while the database stays held (their texts and a
// fixed share per change and per page): thousands of the small changes a page sends as the
// streamer types. Beyond it a change is refused, not taken.
inline constexpr std::size_t MAX_KEPT_CHANGE_BYTES = 16 * 1024 * 1024;
// What one kept change costs beside its texts: its list entry, its strings and shared text.
inline constexpr std::size_t KEPT_CHANGE_OVERHEAD = 256;
// What a page whose last number is not stored yet costs beside its name.
inline constexpr std::size_t UNSTORED_PAGE_OVERHEAD = 128;
// The largest document a read opens (the stored text's parse limit): no change is taken or
// stored that would make a document larger.
inline constexpr std::size_t MAX_STORED_DOCUMENT_BYTES = JsonLimits {}.max_bytes;
// How many pages' last sequence numbers memory holds beside those not stored yet; the others
// are looked up where the keeper stores them.
inline constexpr std::size_t REMEMBERED_PAGES = 256;
// How many pages' last numbers the database keeps (the most recently stored): a page load is
// one page. One that sent nothing while more than this many others did is forgotten, and an
// older change of it would be taken again.
inline constexpr std::size_t STORED_PAGES = 4096;
// How many sessions whose document does not read the keeper remembers, so that their changes
// are refused at once; one forgotten is found again by its next try or read.
inline constexpr std::size_t REMEMBERED_UNSTORABLE_SESSIONS = 256;
// How many sessions' legacy documents wait at once to be imported; a read past it asks again.
inline constexpr std::size_t WAITING_IMPORTS = 256;
// How many refusals of one page the keeper holds: a page that hears of a refusal takes its earlier
// changes for refused as well, so that its oldest may go.
inline constexpr std::size_t REFUSALS_PER_PAGE = 8;
// How many records whose change was dropped (removed on another page meanwhile) the keeper tells
// their pages of.
inline constexpr std::size_t REMEMBERED_DROPPED_RECORDS = 64;
// How many stores of sessions a read that did not hold the keeper's lock can look back on to
// tell whether its session was stored meanwhile; one that looks back further reads again.
inline constexpr std::size_t REMEMBERED_SESSION_STORES = 1024;
// How many kept patch bytes one step of a try applies to a session's document in one transaction:
// a step holds the writing connection for a read, a merge and a write of one document, far below
// what a write may wait for it (the database's busy wait), however much is kept.
inline constexpr std::size_t STEP_PATCH_BYTES = 2 * MAX_STATE_CHANGE_BYTES;
// Where the pages' last numbers are stored, one entry per page.
inline constexpr char const* CHANGE_PAGES_NAMESPACE = "app_state_pages";
// Where the refusals each page has yet to hear of are stored, one entry per page that has any.
inline constexpr char const* CHANGE_REFUSALS_NAMESPACE = "app_state_refusals";
// How many pages' refusals the database keeps (the most recently written), bounded apart from the
// pages' numbers, so that no number of other pages' changes makes a refused change read as stored.
inline constexpr std::size_t STORED_REFUSAL_PAGES = 4096;
// The largest sequence number a page may give (2^53 - 1, the largest integer its numbers hold).
inline constexpr std::int64_t MAX_CHANGE_SEQ = 9'007'199'254'740'991;

// The error codes of a change that was not taken.
inline constexpr char const* CHANGE_INVALID_PAGE = "invalid-page";
inline constexpr char const* CHANGE_INVALID_SEQ = "invalid-seq";
inline constexpr char const* CHANGE_INVALID_PATCH = "invalid-patch";
inline constexpr char const* CHANGE_INVALID_HEARD = "invalid-heard";
inline constexpr char const* CHANGE_TOO_LARGE = "patch-too-large";
inline constexpr char const* CHANGE_DOCUMENT_TOO_LARGE = "document-too-large";
inline constexpr char const* CHANGES_KEPT_FULL = "too-many-kept-changes";
inline constexpr char const* STATE_JOURNAL_UNWRITABLE = "state-journal-unwritable";
// A read or a change whose session's document was stored again and again while it was read.
inline constexpr char const* DOCUMENT_READ_BUSY = "document-read-busy";
// A change for a session whose stored document (or legacy file) does not read: nothing can be
// stored on it until a whole document replaces it, so the change is refused, never kept.
inline constexpr char const* CHANGE_DOCUMENT_UNREADABLE = STORED_DOCUMENT_UNREADABLE;

// One page's change of a session's dashboard document: a merge patch (common/merge_patch.hpp)
// and the page's own growing number for it.
struct StateChange {
    std::string session;
    std::string page;
    std::int64_t seq = 0;
    Json patch;
    // The highest number of the page's changes whose refusal the page has heard of: the keeper
    // forgets those refusals.
    std::int64_t heard = 0;
};

// A change as a page sends it ({"page":…,"seq":…,"patch":…}) for the session; a member that
// is missing or out of its bounds is refused with AppError::Reason::Malformed.
Result<StateChange> read_state_change(std::string session, Json const& body);

enum class ChangeTaken { Stored, Kept };

struct KeptChangesTiming {
    // How long a page waits for its change to be stored before it hears that it is kept; it hears
    // it sooner when the try that began after its change was taken did not store it.
    std::chrono::milliseconds answer_within { 900 };
    // How often the kept changes are tried again while the database stays held, and how long
    // the keeper pauses after a try that failed in any other way.
    std::chrono::milliseconds retry_every { 1000 };
    // How long one try waits for another process to let go of the database. Short, since a
    // write the user asked for may wait behind it for the database's lock.
    std::chrono::milliseconds busy_wait { 100 };
};

// The changes the pages handed over, kept until they are stored. A change is written to the
// journal (StateJournal) and synced before it is answered, then stored by a thread of its own. A
// try takes what is kept and stores it in bounded steps, each one transaction with one bounded
// wait for the database, letting go of the writing connection between them so that other writes
// get in: a session's changes (at most STEP_PATCH_BYTES of patches a step), each older document a
// read found (imported), and the pages' last numbers. Only a failure of the database itself (an
// SQL error, its lock) ends a try; one session's document or older file that does not read
// refuses that session's changes alone. While the database is held by another process, or a try
// fails in any way (memory included), the thread tries again every `retry_every` until the
// changes are stored, whether or not a page is still there; the journal is emptied once nothing
// is kept. A start takes the journal an earlier run left and stores it on the thread, so that it
// never waits for that; readers of a session's document see it with the session's kept changes
// applied. What is kept is the patch text, parsed one at a time where it is applied, and its cost
// in memory (with what the pages are still to hear of) is bounded by MAX_KEPT_CHANGE_BYTES.
class KeptChanges {
public:
    // `store` is the writing connection; `reads` the read connection, which never waits for a
    // writer, for what a change is checked against.
    KeptChanges(
        store::StoreRef store, store::StoreRef reads, std::filesystem::path data_dir, KeptChangesTiming timing = {});
    ~KeptChanges();
    KeptChanges(KeptChanges const&) = delete;
    KeptChanges& operator=(KeptChanges const&) = delete;

    // Called after kept changes were stored, on the thread that stored them, with no lock held.
    void after_store(std::function<void()> callback);

    // Takes the changes the journal holds (a line that does not read is skipped and named in the
    // log) and starts the thread that stores them and what is kept later.
    void start();
    // Ends the thread, between two steps of a try under way; what is kept stays in the journal.
    // Changes taken afterwards are kept and journaled without being tried.
    void stop();

    // Refuses a change whose page sent one with the same or a higher number (Reason::Superseded),
    // one that is malformed or whose patch is larger than MAX_STATE_CHANGE_BYTES
    // (Reason::Malformed), one that would make the session's document larger than a read opens
    // (Reason::TooLarge), and one for a session whose document does not read
    // (CHANGE_DOCUMENT_UNREADABLE, Reason::Unstorable): known from a read or a try, or learnt by
    // the try that follows the change within `answer_within`. Any other failure, a thrown one
    // included, means the change was not taken: nothing of it stays. Once the journal holds it,
    // answers whether it was stored within `answer_within`. A change stored adds to `dropped`
    // (when given) the records whose change it dropped: removed meanwhile, on another page.
    // `on_taken` (when set; it must not throw or take the keeper's lock) hears once the journal
    // holds the change and before that wait, when the change's parsed patch is gone.
    Result<ChangeTaken> take(
        StateChange change, std::vector<DroppedRecord>* dropped = nullptr, std::function<void()> const& on_taken = {});
    // Whether the database is held by another process now, as the last step of a try found it: a
    // change answered as kept then waits for it, not for a long store of its own. False as soon as
    // a step stores, and after a try that failed in any other way.
    bool database_held() const { return m_database_held.load(); }

    // A change the keeper answered as kept and could never store (its error is
    // CHANGE_DOCUMENT_UNREADABLE or CHANGE_DOCUMENT_TOO_LARGE): its record went, and the page
    // hears of it when it asks after what is kept.
    using Refusal = kept::PageNotes::Refusal;
    // The page's kept changes refused and not yet heard of, oldest first: each stays until the
    // page says it heard of it (a later change's `heard`), whatever the page sends meanwhile and
    // across a restart (it is stored with the page's number), so that no refused change is ever
    // read as stored.
    std::vector<Refusal> refusals(std::string const& session, std::string const& page) const;

    // A record a page's stored change named and that was gone: its change was dropped.
    using Dropped = kept::PageNotes::Dropped;
    // The page's dropped records since the start, oldest first (at most REMEMBERED_DROPPED_RECORDS
    // across the pages).
    std::vector<Dropped> dropped(std::string const& session, std::string const& page) const;

    // The session's document as `find` finds it, with its kept changes applied, as compact JSON:
    // the stored text as it is when nothing is kept for the session. Never writes and never holds
    // the keeper's lock while `find` reads, so that a read waits for no writer: a legacy document
    // it finds is imported by the keeper's thread, in a transaction of its own. Never older than
    // what was stored before it began: a read during which the session's document was stored
    // reads again (a few times, then it answers busy, AppError::Reason::Busy).
    Result<std::string> read_text(std::string const& session, std::function<Result<AppStateFound>()> const& find);
    // The same as a value.
    Result<Json> read(std::string const& session, std::function<Result<AppStateFound>()> const& find);
    // What a whole document's store calls inside its transaction, last before its commit: it
    // stores the numbers of the pages whose kept changes the document replaces, and has reads of
    // the session wait for the commit.
    using ReplaceCommit = std::function<Result<void>(store::KvTransaction&)>;
    // Stores a whole document through `store`, after which the session's changes taken before it
    // are dropped: the document replaces what they changed. Until it is stored, reads show the
    // kept changes; a store that fails moves version(). Never waits for a try of the keeper: the
    // store waits for the database as any write does.
    Result<Json> replace(std::string const& session, std::function<Result<Json>(ReplaceCommit const&)> const& store);

    std::size_t kept(std::string const& session) const;
    // The bytes of the session's kept changes, as the journal holds them: what a read applies.
    std::size_t kept_bytes(std::string const& session) const;
    std::size_t kept_total() const;
    // What the kept changes cost now, as MAX_KEPT_CHANGE_BYTES counts it.
    std::size_t kept_cost() const;
    // Moves whenever what the readers see may have changed without a write of the database.
    std::uint64_t version() const { return m_version.load(); }

    // Has the thread try without pause and waits up to `limit` for every kept change to be
    // stored, every legacy document a read found to be imported and every page's entry to hold
    // what the page heard; answers whether none is kept.
    bool wait_until_stored(std::chrono::milliseconds limit);

private:
    struct Kept {
        std::uint64_t id = 0;
        std::string session;
        std::string page;
        std::int64_t seq = 0;
        // Compact JSON, as the journal line holds it; shared with a try or a read under way,
        // never copied.
        std::shared_ptr<std::string const> patch;
        std::size_t cost = 0;
    };
    // A whole document being stored: the session's changes taken before it are not stored by a
    // try meanwhile, since the document replaces them.
    struct Replacing {
        std::string session;
        std::uint64_t replaces_up_to = 0;
    };
    // A store of a session committing its document, from inside its transaction until memory
    // holds what it stored: reads of the session wait for it meanwhile. Made ready before the
    // transaction, set there with the keeper's lock held, and released by its scope (taking the
    // lock for it) however the store ends, throws included; `settled` releases it sooner, with
    // the lock held, noting the session stored.
    class CommitMark {
    public:
        CommitMark(KeptChanges& keeper, std::string const& session);
        CommitMark(CommitMark&& other) noexcept;
        CommitMark& operator=(CommitMark&&) = delete;
        ~CommitMark();

        // With the keeper's lock held.
        void set() noexcept;
        // With the keeper's lock held: answers whether it was set.
        bool settled() noexcept;

    private:
        KeptChanges* m_keeper;
        std::list<std::string> m_ready;
        std::optional<kept::SessionStores::Commit> m_set;
    };
    // What one try stores, as it was when the try began.
    struct Snapshot;
    // What one step stored or learnt, settled in memory after its commit.
    struct StepOutcome;

    void run(std::stop_token const& stop);
    // One try, whatever it throws caught: answers whether it failed.
    bool try_once(std::stop_token const& stop);
    // Stores what is kept in steps, then runs the after-store callback when any was stored.
    void store_kept(std::stop_token const& stop);
    Snapshot take_snapshot();
    // Whether a whole document being stored replaces the change; with the lock held.
    bool replaced_under_way(Kept const& kept) const;
    // The changes of the batch still kept and not replaced by a whole document under way.
    std::vector<Kept const*> still_pending(std::span<Kept const> batch) const;
    // One session's changes (a batch of them), patched outside any transaction and written in one
    // that checks the document is still the one patched.
    Result<StepOutcome> store_session(std::string const& session, std::span<Kept const> changes);
    // Makes ready, before a step's commit, every note that settling it needs (the pages' refusals
    // and dropped records, the note of a document that does not read), so that nothing after the
    // commit may fail; answers the pages whose entries go with the step.
    std::vector<std::string> ready_notes(
        StepOutcome& outcome, std::span<Kept const> batch, std::vector<Kept const*> const& pending);
    // One older document a read found, imported in a transaction of its own.
    Result<StepOutcome> import_session(std::string const& session);
    // What put_page_entries put in a transaction, settled in memory once it commits.
    struct PageEntriesPut {
        std::vector<std::pair<std::string, std::int64_t>> numbers;
        // The pages whose entry was waiting to be written, with their mark as written.
        std::vector<std::pair<std::string, std::uint64_t>> marks;
    };
    Result<PageEntriesPut> store_page_entries(std::vector<std::string> const& pages);
    // Brings memory and the pages up to what a step committed; allocates nothing until memory
    // holds it all.
    void settle(StepOutcome& outcome);
    // The one writer of the pages' stored entries: puts each page's last number and its refusals
    // (with `refused` added), as memory holds them, in the transaction.
    Result<PageEntriesPut> put_page_entries(
        store::KvTransaction& changes, std::vector<std::string> const& pages, std::list<Refusal> const& refused = {});
    // With the lock held, once the transaction that put them committed; allocates nothing.
    void settle_page_entries(PageEntriesPut const& put) noexcept;
    // With the lock held: the page's refusals changed without a change of it being stored, so
    // that its entry is written again by the next try. `ready` is a node made beforehand for the
    // page, used once at most.
    using EntryNode = std::map<std::string, std::uint64_t>::node_type;
    static EntryNode entry_node(std::string const& page);
    void entry_changed(EntryNode& ready) noexcept;
    // Takes the refusals an earlier run stored with the pages' numbers.
    void read_stored_refusals();
    bool stopping(std::stop_token const& stop) const;
    bool has_work() const;
    bool is_kept(std::uint64_t id) const;
    // Calls `visit` with each kept change of the session, in the order taken; with the lock held.
    template<class Visit> void each_kept(std::string const& session, Visit&& visit) const
    {
        for (auto const& kept : m_kept) {
            if (kept.session == session)
                visit(kept);
        }
    }
    // A page's last number held in memory while a change of it is taken: unpinned by its scope
    // however the take ends, throws included, under the take's lock when that holds it, else
    // under a lock taken for it.
    class PagePin {
    public:
        PagePin(KeptChanges& keeper, kept::PageNumbers::Seen& seen, std::unique_lock<RankedMutex> const& lock)
            : m_keeper(&keeper)
            , m_seen(&seen)
            , m_lock(&lock)
        {
        }
        PagePin(PagePin&& other) noexcept
            : m_keeper(other.m_keeper)
            , m_seen(std::exchange(other.m_seen, nullptr))
            , m_lock(other.m_lock)
        {
        }
        PagePin& operator=(PagePin&&) = delete;
        ~PagePin();

        kept::PageNumbers::Seen& operator*() const { return *m_seen; }
        kept::PageNumbers::Seen* operator->() const { return m_seen; }

    private:
        KeptChanges* m_keeper;
        kept::PageNumbers::Seen* m_seen;
        std::unique_lock<RankedMutex> const* m_lock;
    };
    // Makes sure memory holds the page's last number, looked up where the keeper stores them
    // when memory forgot it (without the lock: a database is never read under it), and pins it
    // there for as long as the pin lasts. `lock` (on m_mutex, not held on entry) is the take's.
    Result<PagePin> pin_page(std::string const& page, std::unique_lock<RankedMutex> const& lock);
    // With the lock held: what a read or a try learnt of a session's document. A note made ready
    // beforehand (unstorable_note) allocates nothing.
    using UnstorableNote = std::map<std::string, std::string>::node_type;
    static UnstorableNote unstorable_note(std::string const& session, std::string const& why);
    void note_unstorable(UnstorableNote note) noexcept;
    void note_unstorable(std::string const& session, std::string const& why);
    void note_readable(std::string const& session);
    // The kept changes of the session a read applies: those no whole document under way replaces;
    // with the lock held.
    std::vector<std::shared_ptr<std::string const>> kept_patches(std::string const& session) const;
    // Whether a read or check of the session that began at `stamp` without the lock may have met
    // a store of it; with the lock held.
    bool stored_meanwhile(std::string const& session, std::uint64_t stamp) const;
    // What `read` finds of the session without the lock, as one state with what the lock guards:
    // read once no store of the session is committing, and read again while a store of it may
    // have met the read, up to a few times, then answered busy (Reason::Busy). `begin` runs with
    // the lock held just before each read; `stands`, with it held just after, answers whether the
    // read stands whatever was stored meanwhile. `lock` (on m_mutex) is not held on entry, and is
    // held on return unless the answer is busy.
    template<class Begin, class Read, class Stands>
    std::invoke_result_t<Read const&> read_consistently(std::unique_lock<RankedMutex>& lock, std::string const& session,
        Begin const& begin, Read const& read, Stands const& stands);
    // Drops a kept change a try refused, and keeps its refusal for its page (a note made ready
    // before the commit); with the lock held.
    void refuse(
        Kept const& kept, char const* error, std::list<Refusal>& ready, std::list<Refusal>::iterator note) noexcept;
    static std::size_t page_cost(std::string const& page);
    void read_journal();
    // Writes the journal again with the changes still kept; called with m_mutex held. A failure
    // leaves the journal stale, and the thread writes it again later.
    void rewrite_journal();
    void note_failure(std::string const& what);
    void log_line(std::string const& line) const;

    store::StoreRef m_store;
    store::StoreRef m_reads;
    std::filesystem::path const m_data_dir;
    KeptChangesTiming const m_timing;
    std::function<void()> m_after_store;
    // Failures of the tries in a row, logged once; used by the thread only.
    bool m_failing = false;

    // Ranked above the database's locks: the keeper's store takes it inside its transaction, so
    // nothing may read or write the database while holding it.
    mutable RankedMutex m_mutex { LockRank::KeptChanges };
    std::condition_variable_any m_wake;
    StateJournal m_journal;
    bool m_journal_stale = false;
    std::list<Kept> m_kept;
    // What the kept changes and the refusals their pages have not heard of cost.
    std::size_t m_kept_cost = 0;
    std::uint64_t m_last_id = 0;
    kept::PageNumbers m_pages { REMEMBERED_PAGES };
    kept::PageNotes m_notes { REMEMBERED_DROPPED_RECORDS, REFUSALS_PER_PAGE };
    kept::SessionStores m_session_stores { REMEMBERED_SESSION_STORES };
    std::list<Replacing> m_replacing;
    // Sessions whose document does not read, and why: their changes are refused at once.
    std::map<std::string, std::string> m_unstorable;
    // Pages whose stored entry lags what memory holds of their refusals, each with a mark that
    // moves whenever it lags again, so that an entry written meanwhile does not count as current.
    std::map<std::string, std::uint64_t> m_entries_to_write;
    std::uint64_t m_entry_marks = 0;
    // Sessions whose legacy document a read found, to be imported by the next try.
    std::set<std::string> m_imports;
    // Stored sessions whose older file is still to be removed.
    std::size_t m_files_to_remove = 0;
    // The changes whose take waits for a try's answer, with the refusal a try gave, if any.
    std::map<std::uint64_t, char const*> m_waiting;
    bool m_try_now = false;
    // The tries the thread began, and the last one that ended.
    std::uint64_t m_tries_started = 0;
    std::uint64_t m_tries_ended = 0;
    bool m_draining = false;
    bool m_running = false;
    std::atomic<std::uint64_t> m_version { 0 };
    std::atomic<bool> m_database_held { false };

    // Last, so that it ends before anything it uses goes.
    ThreadGroup m_thread;
};

}
