#include "dashboard_documents/kept_changes.hpp"

#include "common/merge_patch.hpp"
#include "common/scope_exit.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/detail/kept_patch_text.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace vanto {

namespace {

// Enough for SQLite and a document patched and written; far below a default thread's.
constexpr std::size_t KEEPER_STACK_BYTES = 512 * 1024;

constexpr std::size_t MAX_PAGE_LENGTH = 64;
// Room in a journal line beside the patch: the session id, the page and the seq.
constexpr std::size_t JOURNAL_LINE_ROOM = 64 * 1024;
// How long a read or a size check waits for the keeper's commit of its session, which is short.
constexpr auto COMMIT_WAIT = std::chrono::milliseconds(500);
// How often a read whose session was stored while it read reads again before it answers busy.
constexpr int CONSISTENT_READ_ATTEMPTS = 8;

bool is_page_character(char character)
{
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z')
        || (character >= '0' && character <= '9') || character == '_' || character == '-';
}

bool is_page_name(std::string_view page)
{
    return !page.empty() && page.size() <= MAX_PAGE_LENGTH && std::ranges::all_of(page, is_page_character);
}

// A journal line as an earlier run wrote it (a change, or a page's number alone, which has no
// session), or nothing when it does not read whole.
std::optional<StateChange> read_journal_line(std::string_view line)
{
    if (line.empty())
        return std::nullopt;
    auto record = parse_json(line, { .max_bytes = MAX_STATE_CHANGE_BYTES + JOURNAL_LINE_ROOM });
    if (!record || !record->is_object())
        return std::nullopt;
    if (!record->contains("sid") && !record->contains("patch")) {
        auto page = string_member_if_string(*record, "page");
        auto number = integer_member_if_written_integer(*record, "seq");
        if (!page || !is_page_name(*page) || !number || *number < 1 || *number > MAX_CHANGE_SEQ)
            return std::nullopt;
        return StateChange { {}, std::move(*page), *number, Json() };
    }
    auto session = string_member_if_string(*record, "sid");
    if (!session)
        return std::nullopt;
    auto change = read_state_change(std::move(*session), *record);
    if (!change)
        return std::nullopt;
    return std::move(*change);
}

std::size_t change_cost(std::string const& session, std::string const& page, std::string const& patch)
{
    return session.size() + page.size() + patch.size() + KEPT_CHANGE_OVERHEAD;
}

// A page's entry where the keeper stores the refusals its page has yet to hear of; empty for none.
Json refusal_list(std::vector<kept::PageNotes::Refusal> const& refusals)
{
    auto listed = Json::array();
    for (auto const& refusal : refusals)
        listed.push_back(Json { { "error", refusal.error }, { "seq", refusal.seq }, { "sid", refusal.session } });
    return listed;
}

// A page's number entry as stored, or nothing when there is none or it does not open: only the
// database's own failures are errors.
Result<std::optional<Json>> stored_page_entry(store::KvTransaction& changes, std::string const& page)
{
    auto entry = changes.get(CHANGE_PAGES_NAMESPACE, page);
    if (!entry && failure_scope(entry.error()) == FailureScope::Database)
        return fail(std::move(entry).error());
    return entry ? std::move(*entry) : std::nullopt;
}

std::int64_t page_entry_seq(Json const& entry)
{
    auto const* seq = entry.is_object() ? find_member(entry, "seq") : &entry;
    return (seq ? json_written_integer(*seq) : std::nullopt).value_or(0);
}

bool is_refusal_error(std::string_view error)
{
    return error == CHANGE_DOCUMENT_UNREADABLE || error == CHANGE_DOCUMENT_TOO_LARGE;
}

}

namespace kept {

Json apply_patch_text(Json document, std::string const& patch, std::vector<DroppedRecord>* dropped)
{
    auto parsed = parse_json(patch, { .max_bytes = MAX_STATE_CHANGE_BYTES });
    // Every kept text was written from a patch that read; one that does not is left out.
    if (!parsed)
        return document;
    return apply_merge_patch(std::move(document), *parsed, dropped);
}

std::size_t cost_plus(std::size_t cost, std::ptrdiff_t added)
{
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(cost) + added);
}

}

Result<StateChange> read_state_change(std::string session, Json const& body)
{
    auto page = string_member_if_string(body, "page");
    if (!page || !is_page_name(*page))
        return fail_message(CHANGE_INVALID_PAGE, AppError::Reason::Malformed);
    auto const* seq_member = find_member(body, "seq");
    auto seq = seq_member ? json_written_integer(*seq_member) : std::nullopt;
    if (!seq || *seq < 1 || *seq > MAX_CHANGE_SEQ)
        return fail_message(CHANGE_INVALID_SEQ, AppError::Reason::Malformed);
    auto const* patch = find_member(body, "patch");
    if (!patch)
        return fail_message(CHANGE_INVALID_PATCH, AppError::Reason::Malformed);
    if (auto fault = merge_patch_fault(*patch))
        return fail_message(std::string(*fault), AppError::Reason::Malformed);
    std::int64_t heard = 0;
    if (auto const* heard_member = find_member(body, "heard")) {
        auto number = json_written_integer(*heard_member);
        if (!number || *number < 0 || *number > MAX_CHANGE_SEQ)
            return fail_message(CHANGE_INVALID_HEARD, AppError::Reason::Malformed);
        heard = *number;
    }
    return StateChange { std::move(session), std::move(*page), *seq, *patch, heard };
}

KeptChanges::CommitMark::CommitMark(KeptChanges& keeper, std::string const& session)
    : m_keeper(&keeper)
    , m_ready(kept::SessionStores::ready_commit(session))
{
}

KeptChanges::CommitMark::CommitMark(CommitMark&& other) noexcept
    : m_keeper(other.m_keeper)
    , m_ready(std::move(other.m_ready))
    , m_set(std::exchange(other.m_set, std::nullopt))
{
}

KeptChanges::CommitMark::~CommitMark()
{
    if (!m_set)
        return;
    {
        std::lock_guard lock(m_keeper->m_mutex);
        m_keeper->m_session_stores.committed(*m_set);
    }
    // Reads of the session wait for it.
    m_keeper->m_wake.notify_all();
}

void KeptChanges::CommitMark::set() noexcept { m_set = m_keeper->m_session_stores.committing(m_ready); }

bool KeptChanges::CommitMark::settled() noexcept
{
    if (!m_set)
        return false;
    m_keeper->m_session_stores.committed(*std::exchange(m_set, std::nullopt));
    return true;
}

KeptChanges::KeptChanges(
    store::StoreRef store, store::StoreRef reads, std::filesystem::path data_dir, KeptChangesTiming timing)
    : m_store(store)
    , m_reads(reads)
    , m_data_dir(std::move(data_dir))
    , m_timing(timing)
    , m_journal(m_data_dir / STATE_JOURNAL_FILE, m_store.log, m_store.clock)
    , m_thread(KEEPER_STACK_BYTES)
{
}

KeptChanges::~KeptChanges() { stop(); }

void KeptChanges::after_store(std::function<void()> callback) { m_after_store = std::move(callback); }

void KeptChanges::log_line(std::string const& line) const { m_store.log_line(line); }

std::size_t KeptChanges::page_cost(std::string const& page) { return page.size() + UNSTORED_PAGE_OVERHEAD; }

void KeptChanges::read_journal()
{
    std::lock_guard lock(m_mutex);
    std::size_t skipped = 0;
    auto torn
        = m_journal.read(MAX_STATE_CHANGE_BYTES + JOURNAL_LINE_ROOM, [&](std::size_t number, std::string_view line) {
              auto change = read_journal_line(line);
              if (!change) {
                  ++skipped;
                  log_line(fmt::format("state journal: line {} does not read and is skipped", number));
                  return;
              }
              if (change->session.empty()) {
                  if (m_kept_cost + page_cost(change->page) > MAX_KEPT_CHANGE_BYTES) {
                      ++skipped;
                      return;
                  }
                  if (m_pages.journaled(change->page, change->seq))
                      m_kept_cost += page_cost(change->page);
                  return;
              }
              auto patch = std::make_shared<std::string const>(to_compact_json(change->patch));
              auto const cost = change_cost(change->session, change->page, *patch);
              // A journal of the program's own never holds more than the bound; the rest of a larger
              // one is not the program's. A page's first change costs its page as well.
              if (m_kept_cost + cost + page_cost(change->page) > MAX_KEPT_CHANGE_BYTES) {
                  ++skipped;
                  log_line(fmt::format("state journal: line {} is beyond what may be kept and is skipped", number));
                  return;
              }
              if (m_pages.journaled(change->page, change->seq))
                  m_kept_cost += page_cost(change->page);
              m_kept_cost += cost;
              m_kept.push_back(Kept { ++m_last_id, std::move(change->session), std::move(change->page), change->seq,
                  std::move(patch), cost });
          });
    if (!torn)
        log_line(fmt::format("state journal could not be read: {}", torn.error().text()));
    if (!m_kept.empty())
        log_line(fmt::format("state journal: {} dashboard changes kept by the last run", m_kept.size()));
    // A skipped line goes from the journal now, so that no later start names it again; a torn
    // end goes too, so that the next change is not appended to it.
    if (skipped > 0 || (torn && *torn))
        rewrite_journal();
}

void KeptChanges::read_stored_refusals()
{
    auto entries = store::kv_list_namespace(m_reads, CHANGE_REFUSALS_NAMESPACE);
    // An earlier run kept them in the pages' number entries: those are written again by the first
    // try, which keeps them apart.
    auto numbers = store::kv_list_namespace(m_reads, CHANGE_PAGES_NAMESPACE);
    if (!entries || !numbers) {
        log_line(fmt::format("the refusals the pages have yet to hear of could not be read: {}",
            (entries ? numbers : entries).error().text()));
        return;
    }
    std::set<std::string> kept_apart;
    for (auto const& [page, listed] : *entries)
        kept_apart.insert(page);
    std::lock_guard lock(m_mutex);
    for (auto const& [page, entry] : *numbers) {
        auto const* listed = entry.is_object() ? find_member(entry, "refused") : nullptr;
        if (!listed || !is_page_name(page))
            continue;
        auto ready = entry_node(page);
        entry_changed(ready);
        if (!kept_apart.contains(page))
            entries->emplace_back(page, *listed);
    }
    for (auto const& [page, listed] : *entries) {
        if (!listed.is_array())
            continue;
        for (auto const& item : listed) {
            auto session = item.is_object() ? string_member_if_string(item, "sid") : std::nullopt;
            auto error = item.is_object() ? string_member_if_string(item, "error") : std::nullopt;
            auto const* seq = item.is_object() ? find_member(item, "seq") : nullptr;
            auto number = seq ? json_written_integer(*seq) : std::nullopt;
            if (!session || !error || !is_refusal_error(*error) || !number || !is_page_name(page))
                continue;
            std::list<Refusal> ready;
            ready.push_back(Refusal { std::move(*session), page, *number, std::move(*error) });
            if (m_kept_cost + kept::PageNotes::refusal_cost(ready.front()) > MAX_KEPT_CHANGE_BYTES) {
                log_line(fmt::format("a refusal page {:?} has yet to hear of is beyond what may be kept", page));
                continue;
            }
            m_kept_cost = kept::cost_plus(m_kept_cost, m_notes.refuse(ready, ready.begin()));
        }
    }
}

void KeptChanges::start()
{
    read_journal();
    read_stored_refusals();
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    // Set before the thread starts, which takes the lock held here before it reads this. What
    // the journal held is stored by the thread's first try: a start never waits for it, and
    // reads apply it meanwhile.
    m_running = true;
    m_try_now = true;
    try {
        m_thread.spawn([this](std::stop_token const& stop) { run(stop); });
    } catch (...) {
        m_running = false;
        throw;
    }
}

void KeptChanges::stop()
{
    {
        // Under the lock, so that the thread cannot miss it between its check and its wait.
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    m_wake.notify_all();
    m_thread.stop_and_join();
}

bool KeptChanges::has_work() const
{
    return !m_kept.empty() || m_pages.unstored_count() > 0 || !m_entries_to_write.empty() || m_journal_stale
        || !m_imports.empty();
}

void KeptChanges::run(std::stop_token const& stop)
{
    // While a quit waits, tries follow each other closely; the busy wait of each is the pause.
    constexpr auto draining_pause = std::chrono::milliseconds(20);
    std::unique_lock lock(m_mutex);
    while (m_running) {
        // A failed try is followed by the next after the pause, or at once for a change taken
        // meanwhile: a failure that keeps coming back costs one try per pause or per change.
        auto woken = [&] { return !m_running || m_try_now; };
        if (!has_work())
            m_wake.wait(lock, woken);
        else
            m_wake.wait_for(lock, m_draining ? draining_pause : m_timing.retry_every, woken);
        if (!m_running)
            return;
        m_try_now = false;
        if (!has_work())
            continue;
        auto const generation = ++m_tries_started;
        lock.unlock();
        (void)try_once(stop);
        lock.lock();
        m_tries_ended = generation;
        m_wake.notify_all();
    }
}

Result<KeptChanges::PageEntriesPut> KeptChanges::put_page_entries(
    store::KvTransaction& changes, std::vector<std::string> const& pages, std::list<Refusal> const& refused)
{
    struct Entry {
        std::string const* page;
        std::optional<std::int64_t> seq;
        Json refusals;
    };
    std::vector<Entry> entries;
    PageEntriesPut put;
    {
        // What memory holds of each page, read at once with the marks of the entries waiting to
        // be written: a page whose refusals change after this lags again.
        std::lock_guard lock(m_mutex);
        for (auto const& page : pages) {
            auto refusals = m_notes.refusals_of_page(page);
            for (auto const& refusal : refused) {
                if (refusal.page == page)
                    refusals.push_back(refusal);
            }
            // A page with a change kept or refused is held by memory until its number is stored.
            auto const seq = m_pages.seq_of(page);
            entries.push_back(Entry { &page, seq, refusal_list(refusals) });
            if (seq)
                put.numbers.emplace_back(page, *seq);
            if (auto waiting = m_entries_to_write.find(page); waiting != m_entries_to_write.end())
                put.marks.emplace_back(page, waiting->second);
        }
    }
    if (entries.empty())
        return put;
    for (auto const& entry : entries) {
        if (entry.seq) {
            TRY(changes.put(CHANGE_PAGES_NAMESPACE, *entry.page, Json(*entry.seq)));
        } else if (auto stored = TRY(stored_page_entry(changes, *entry.page)); stored && stored->is_object()) {
            // An earlier run's entry, which held the refusals beside the number: the number alone.
            TRY(changes.put(CHANGE_PAGES_NAMESPACE, *entry.page, Json(page_entry_seq(*stored))));
        }
        if (entry.refusals.empty())
            TRY(changes.remove(CHANGE_REFUSALS_NAMESPACE, *entry.page));
        else
            TRY(changes.put(CHANGE_REFUSALS_NAMESPACE, *entry.page, entry.refusals));
    }
    TRY(changes.prune(CHANGE_PAGES_NAMESPACE, 0, STORED_PAGES));
    TRY(changes.prune(CHANGE_REFUSALS_NAMESPACE, 0, STORED_REFUSAL_PAGES));
    return put;
}

void KeptChanges::settle_page_entries(PageEntriesPut const& put) noexcept
{
    for (auto const& [page, seq] : put.numbers) {
        if (m_pages.stored(page, seq))
            m_kept_cost -= page_cost(page);
    }
    for (auto const& [page, mark] : put.marks) {
        if (auto waiting = m_entries_to_write.find(page);
            waiting != m_entries_to_write.end() && waiting->second == mark)
            m_entries_to_write.erase(waiting);
    }
    m_pages.forget();
}

KeptChanges::EntryNode KeptChanges::entry_node(std::string const& page)
{
    std::map<std::string, std::uint64_t> node;
    node.emplace(page, 0);
    return node.extract(node.begin());
}

void KeptChanges::entry_changed(EntryNode& ready) noexcept
{
    auto const mark = ++m_entry_marks;
    if (auto waiting = m_entries_to_write.find(ready.key()); waiting != m_entries_to_write.end()) {
        waiting->second = mark;
        return;
    }
    ready.mapped() = mark;
    m_entries_to_write.insert(std::move(ready));
    m_try_now = true;
}

KeptChanges::UnstorableNote KeptChanges::unstorable_note(std::string const& session, std::string const& why)
{
    std::map<std::string, std::string> note;
    note.emplace(session, why);
    return note.extract(note.begin());
}

void KeptChanges::note_unstorable(UnstorableNote note) noexcept
{
    if (auto known = m_unstorable.find(note.key()); known != m_unstorable.end()) {
        known->second.swap(note.mapped());
        return;
    }
    if (m_unstorable.size() >= REMEMBERED_UNSTORABLE_SESSIONS)
        m_unstorable.erase(m_unstorable.begin());
    m_unstorable.insert(std::move(note));
}

void KeptChanges::note_unstorable(std::string const& session, std::string const& why)
{
    note_unstorable(unstorable_note(session, why));
}

void KeptChanges::note_readable(std::string const& session) { m_unstorable.erase(session); }

std::vector<KeptChanges::Dropped> KeptChanges::dropped(std::string const& session, std::string const& page) const
{
    std::lock_guard lock(m_mutex);
    return m_notes.dropped(session, page);
}

std::vector<KeptChanges::Refusal> KeptChanges::refusals(std::string const& session, std::string const& page) const
{
    std::lock_guard lock(m_mutex);
    return m_notes.refusals(session, page);
}

bool KeptChanges::is_kept(std::uint64_t id) const
{
    return std::ranges::any_of(m_kept, [id](Kept const& kept) { return kept.id == id; });
}

KeptChanges::PagePin::~PagePin()
{
    if (!m_seen)
        return;
    if (m_lock->owns_lock()) {
        --m_seen->pinned;
        return;
    }
    std::lock_guard relock(m_keeper->m_mutex);
    --m_seen->pinned;
}

Result<KeptChanges::PagePin> KeptChanges::pin_page(std::string const& page, std::unique_lock<RankedMutex> const& held)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto* seen = m_pages.pin(page))
            return PagePin(*this, *seen, held);
    }
    // Forgotten by memory, or never seen: the database holds the number of every page whose
    // number memory let go of. Read without the lock; a change of the same page taken meanwhile
    // put the page back with the same number or a later one, which stays.
    auto entry = TRY(store::kv_get_readable(m_reads, CHANGE_PAGES_NAMESPACE, page));
    std::int64_t const stored = entry ? page_entry_seq(*entry) : 0;
    std::lock_guard lock(m_mutex);
    return PagePin(*this, m_pages.pin_with(page, stored), held);
}

void KeptChanges::rewrite_journal()
{
    m_journal_stale = true;
    // A page's number that no kept change holds any more (its changes were replaced by a whole
    // document) stays in the journal until the database holds it.
    auto numbers = m_pages.unstored();
    std::erase_if(numbers, [&](auto const& number) {
        return std::ranges::any_of(m_kept, [&](Kept const& kept) { return kept.page == number.first; });
    });
    auto next = m_kept.begin();
    auto next_number = numbers.begin();
    auto written = m_journal.rewrite([&]() -> std::optional<StateJournal::Record> {
        if (next == m_kept.end()) {
            if (next_number == numbers.end())
                return std::nullopt;
            auto const& [page, seq] = *next_number++;
            return StateJournal::Record { {}, page, seq, {} };
        }
        auto const& kept = *next++;
        return StateJournal::Record { kept.session, kept.page, kept.seq, *kept.patch };
    });
    if (!written) {
        log_line(fmt::format("state journal could not be written again: {}", written.error().text()));
        return;
    }
    m_journal_stale = false;
}

bool KeptChanges::stored_meanwhile(std::string const& session, std::uint64_t stamp) const
{
    return m_session_stores.is_committing(session) || m_session_stores.since(session, stamp);
}

template<class Begin, class Read, class Stands>
std::invoke_result_t<Read const&> KeptChanges::read_consistently(std::unique_lock<RankedMutex>& lock,
    std::string const& session, Begin const& begin, Read const& read, Stands const& stands)
{
    for (int attempt = 0; attempt < CONSISTENT_READ_ATTEMPTS; ++attempt) {
        lock.lock();
        if (!m_wake.wait_for(lock, COMMIT_WAIT, [&] { return !m_session_stores.is_committing(session); })) {
            lock.unlock();
            continue;
        }
        auto const stamp = m_session_stores.now();
        begin();
        lock.unlock();
        auto result = read();
        lock.lock();
        if (stands(result) || !stored_meanwhile(session, stamp))
            return result;
        lock.unlock();
    }
    return fail_message(DOCUMENT_READ_BUSY, AppError::Reason::Busy);
}

Result<ChangeTaken> KeptChanges::take(
    StateChange change, std::vector<DroppedRecord>* dropped, std::function<void()> const& on_taken)
{
    // Everything that may fail or throw comes before the journal takes the line; from there on
    // nothing does, so that a change is either taken whole or leaves nothing behind.
    auto patch = std::make_shared<std::string const>(to_compact_json(change.patch));
    change.patch = Json();
    if (patch->size() > MAX_STATE_CHANGE_BYTES)
        return fail_message(CHANGE_TOO_LARGE, AppError::Reason::Malformed);
    auto const cost = change_cost(change.session, change.page, *patch);
    auto const line = StateJournal::line_of({ change.session, change.page, change.seq, *patch });
    std::list<Kept> taken;
    taken.push_back(Kept { 0, change.session, change.page, change.seq, patch, cost });
    // Its place among the takes waiting for a try, made now: nothing allocates once it is taken.
    std::map<std::uint64_t, char const*> waiting;
    waiting.try_emplace(0, nullptr);
    auto waiting_place = waiting.extract(waiting.begin());
    // The page's entry to be written again, should what it heard change here, and again should it
    // be told of this change's refusal (the entry written meanwhile by the try that refused it).
    auto heard_place = entry_node(change.page);
    auto told_place = entry_node(change.page);

    // Declared before the pin, so that the pin goes first, with the lock held or taken for it.
    std::unique_lock lock(m_mutex, std::defer_lock);
    auto seen = TRY(pin_page(change.page, lock));
    // A bound of the document the change would make: what is stored, with the texts of the kept
    // patches added, seen as one state. The stored size is read without the lock, which ranks
    // above the database's; a store of the session meanwhile has it read again.
    std::uint64_t document = TRY(read_consistently(
        lock, change.session, [] {},
        [&]() -> Result<std::uint64_t> {
            return TRY(stored_app_state_size(m_reads, m_data_dir, change.session)) + patch->size();
        },
        [](Result<std::uint64_t> const& size) { return !size.has_value(); }));

    if (change.seq <= seen->seq)
        return fail_message(APP_STATE_SUPERSEDED, AppError::Reason::Superseded);
    // The page is there and says which refusals it heard of: those go, the others stay whatever
    // this change becomes.
    if (auto const released = m_notes.heard(change.session, change.page, change.heard); released > 0) {
        m_kept_cost -= released;
        entry_changed(heard_place);
        m_wake.notify_all();
    }
    if (m_unstorable.contains(change.session))
        return fail_message(CHANGE_DOCUMENT_UNREADABLE, AppError::Reason::Unstorable);
    bool const newly_unstored = kept::PageNumbers::would_be_unstored(*seen);
    auto const added = cost + (newly_unstored ? page_cost(change.page) : 0);
    if (m_kept_cost + added > MAX_KEPT_CHANGE_BYTES)
        return fail_message(CHANGES_KEPT_FULL, AppError::Reason::NoRoom);
    each_kept(change.session, [&](Kept const& kept) { document += kept.patch->size(); });
    if (document > MAX_STORED_DOCUMENT_BYTES)
        return fail_message(CHANGE_DOCUMENT_TOO_LARGE, AppError::Reason::TooLarge);
    if (auto written = m_journal.append(line); !written) {
        log_line(fmt::format("a dashboard change was refused: the state journal: {}", written.error().text()));
        return fail_message(STATE_JOURNAL_UNWRITABLE);
    }

    auto const id = ++m_last_id;
    taken.front().id = id;
    m_kept.splice(m_kept.end(), taken);
    m_kept_cost += added;
    m_pages.taken(*seen, change.seq);
    m_version.fetch_add(1);
    if (on_taken)
        on_taken();
    if (!m_running)
        return ChangeTaken::Kept;
    waiting_place.key() = id;
    m_waiting.insert(std::move(waiting_place));
    ScopeExit not_waiting([&] { m_waiting.erase(id); });
    m_try_now = true;
    m_wake.notify_all();
    // Answered as soon as a try that began after the change was taken has ended: stored, refused,
    // or kept once that try failed (the next one comes after a pause).
    auto const tries_before = m_tries_started;
    m_wake.wait_for(
        lock, m_timing.answer_within, [&] { return !is_kept(id) || !m_running || m_tries_ended > tries_before; });
    if (is_kept(id))
        return ChangeTaken::Kept;
    if (auto const* refused = m_waiting.at(id)) {
        auto const reason = std::string_view(refused) == CHANGE_DOCUMENT_TOO_LARGE ? AppError::Reason::TooLarge
                                                                                   : AppError::Reason::Unstorable;
        auto failure = fail_message(refused, reason);
        // Answered here: what a page hears of later is only the refusal of a change it heard was kept.
        std::size_t released = 0;
        if (m_notes.take_refusal(change.session, change.page, change.seq, released)) {
            m_kept_cost -= released;
            entry_changed(told_place);
            m_wake.notify_all();
        }
        return failure;
    }
    if (dropped)
        *dropped = m_notes.dropped_by(change.session, change.page, change.seq);
    return ChangeTaken::Stored;
}

std::vector<std::shared_ptr<std::string const>> KeptChanges::kept_patches(std::string const& session) const
{
    // A whole document under way replaces them only once it is stored: until then a read shows
    // them on what is stored, and a read during its commit waits for it.
    std::vector<std::shared_ptr<std::string const>> patches;
    each_kept(session, [&](Kept const& kept) { patches.push_back(kept.patch); });
    return patches;
}

Result<std::string> KeptChanges::read_text(
    std::string const& session, std::function<Result<AppStateFound>()> const& find)
{
    // Taken before the document is read, so that a change stored meanwhile is still among them:
    // applied again over a document that holds it already, it leaves it as it is. A later change
    // stored meanwhile would be undone by them: the read is made again then.
    std::vector<std::shared_ptr<std::string const>> patches;
    std::unique_lock lock(m_mutex, std::defer_lock);
    auto found = read_consistently(
        lock, session, [&] { patches = kept_patches(session); }, find,
        [&](Result<AppStateFound> const& result) {
            if (result) {
                note_readable(session);
                // Stored by the thread, never here: a read waits for no writer.
                if (result->from_legacy_file && (m_imports.contains(session) || m_imports.size() < WAITING_IMPORTS)) {
                    m_imports.insert(session);
                    m_try_now = true;
                    m_wake.notify_all();
                }
            } else if (result.error().is(AppError::Reason::Unstorable)) {
                note_unstorable(session, result.error().text());
                // Its kept changes, if any, are refused by the next try.
                if (!patches.empty()) {
                    m_try_now = true;
                    m_wake.notify_all();
                }
            }
            // With nothing to apply, what was read is a state that was stored.
            return !result || patches.empty();
        });
    if (lock.owns_lock())
        lock.unlock();
    if (!found)
        return fail(std::move(found).error());
    if (patches.empty() && found->stored_text)
        return std::move(*found->stored_text);
    Json document = found->stored_text ? TRY(parse_json(*found->stored_text)) : std::move(found->document);
    found->stored_text.reset();
    for (auto const& patch : patches)
        document = kept::apply_patch_text(std::move(document), *patch);
    return to_compact_json(document);
}

Result<Json> KeptChanges::read(std::string const& session, std::function<Result<AppStateFound>()> const& find)
{
    return parse_json(TRY(read_text(session, find)));
}

Result<Json> KeptChanges::replace(
    std::string const& session, std::function<Result<Json>(ReplaceCommit const&)> const& store)
{
    std::list<Replacing> replacing;
    replacing.push_back(Replacing { session, 0 });
    std::list<Replacing>::iterator mark;
    {
        std::lock_guard lock(m_mutex);
        replacing.front().replaces_up_to = m_last_id;
        mark = replacing.begin();
        m_replacing.splice(m_replacing.end(), replacing);
    }
    // Gone again however the store ends, so that a failed one leaves the changes to be stored.
    struct Unmark {
        KeptChanges& keeper;
        std::list<Replacing>::iterator mark;
        ~Unmark()
        {
            std::lock_guard lock(keeper.m_mutex);
            keeper.m_replacing.erase(mark);
        }
    } unmark { *this, mark };

    PageEntriesPut pages;
    CommitMark committing(*this, session);
    ReplaceCommit const commit = [&](store::KvTransaction& changes) -> Result<void> {
        std::vector<std::string> replaced_pages;
        {
            std::lock_guard lock(m_mutex);
            each_kept(session, [&](Kept const& kept) {
                if (kept.id <= mark->replaces_up_to
                    && std::ranges::find(replaced_pages, kept.page) == replaced_pages.end())
                    replaced_pages.push_back(kept.page);
            });
        }
        pages = TRY(put_page_entries(changes, replaced_pages));
        // From here to the end of the store, a read of the session may find it either way.
        std::lock_guard lock(m_mutex);
        committing.set();
        return {};
    };
    // However the store ends, a reply kept for the reads of the document while it waited is not
    // kept on.
    ScopeExit moved([&] {
        m_version.fetch_add(1);
        m_wake.notify_all();
    });
    // No lock of the keeper's is held here: the store waits for the database as any write does,
    // and a try under way leaves out what this document replaces.
    auto stored = store(commit);
    if (!stored)
        return fail(std::move(stored).error());
    {
        std::lock_guard lock(m_mutex);
        (void)committing.settled();
        m_session_stores.note(session);
        // Whatever did not read is replaced.
        note_readable(session);
        auto const replaces_up_to = mark->replaces_up_to;
        auto const dropped = std::erase_if(m_kept, [&](Kept const& kept) {
            if (kept.session != session || kept.id > replaces_up_to)
                return false;
            m_kept_cost -= kept.cost;
            return true;
        });
        settle_page_entries(pages);
        if (dropped > 0) {
            try {
                rewrite_journal();
            } catch (...) {
                // The thread writes it again; the document is stored whatever the journal holds.
                m_journal_stale = true;
            }
        }
    }
    return stored;
}

std::size_t KeptChanges::kept(std::string const& session) const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    each_kept(session, [&](Kept const&) { ++count; });
    return count;
}

std::size_t KeptChanges::kept_bytes(std::string const& session) const
{
    std::lock_guard lock(m_mutex);
    std::size_t bytes = 0;
    each_kept(session, [&](Kept const& kept) { bytes += kept.patch->size(); });
    return bytes;
}

std::size_t KeptChanges::kept_total() const
{
    std::lock_guard lock(m_mutex);
    return m_kept.size();
}

std::size_t KeptChanges::kept_cost() const
{
    std::lock_guard lock(m_mutex);
    return m_kept_cost;
}

bool KeptChanges::wait_until_stored(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    m_draining = true;
    // Declared after the lock, so that it ends with the lock still held.
    ScopeExit drained([&] { m_draining = false; });
    m_try_now = true;
    m_wake.notify_all();
    auto none_kept = m_wake.wait_for(lock, limit, [&] {
        return (m_kept.empty() && m_imports.empty() && m_files_to_remove == 0 && m_entries_to_write.empty())
            || !m_running;
    });
    return none_kept && m_kept.empty();
}

}
