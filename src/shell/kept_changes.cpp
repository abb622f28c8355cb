#include "shell/kept_changes.hpp"

#include "common/allocator_settings.hpp"
#include "common/merge_patch.hpp"
#include "common/scope_exit.hpp"
#include "shell/dashboard_state.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

namespace vanto {

namespace {

// Enough for SQLite and a document patched and written; far below a default thread's.
constexpr std::size_t KEEPER_STACK_BYTES = 512 * 1024;

constexpr std::size_t MAX_PAGE_LENGTH = 64;
// Room in a journal line beside the patch: the session id, the page and the seq.
constexpr std::size_t JOURNAL_LINE_ROOM = 64 * 1024;
// The pause between two steps of a try, in which a write waiting for the connection takes it.
constexpr auto STEP_PAUSE = std::chrono::milliseconds(1);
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
        auto const* seq = find_member(*record, "seq");
        auto number = seq ? json_written_integer(*seq) : std::nullopt;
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

// The document with a kept patch applied; the patch is parsed here and gone afterwards. The
// records whose change was dropped (removed meanwhile) are added to `dropped` when given.
Json apply_patch_text(Json document, std::string const& patch, std::vector<DroppedRecord>* dropped = nullptr)
{
    auto parsed = parse_json(patch, { .max_bytes = MAX_STATE_CHANGE_BYTES });
    // Every kept text was written from a patch that read; one that does not is left out.
    if (!parsed)
        return document;
    return apply_merge_patch(std::move(document), *parsed, dropped);
}

std::size_t change_cost(std::string const& session, std::string const& page, std::string const& patch)
{
    return session.size() + page.size() + patch.size() + KEPT_CHANGE_OVERHEAD;
}

std::size_t cost_plus(std::size_t cost, std::ptrdiff_t added)
{
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(cost) + added);
}

// A page's entry where the keeper stores the pages' numbers: its last number, alone or with the
// refusals its page has yet to hear of.
Json page_entry(std::int64_t seq, std::vector<kept::PageNotes::Refusal> const& refusals)
{
    if (refusals.empty())
        return Json(seq);
    auto listed = Json::array();
    for (auto const& refusal : refusals)
        listed.push_back(Json { { "error", refusal.error }, { "seq", refusal.seq }, { "sid", refusal.session } });
    return Json { { "refused", std::move(listed) }, { "seq", seq } };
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
    auto entries = store::kv_list_namespace(m_reads, CHANGE_PAGES_NAMESPACE);
    if (!entries) {
        log_line(
            fmt::format("the refusals the pages have yet to hear of could not be read: {}", entries.error().text()));
        return;
    }
    std::lock_guard lock(m_mutex);
    for (auto const& [page, entry] : *entries) {
        auto const* listed = entry.is_object() ? find_member(entry, "refused") : nullptr;
        if (!listed || !listed->is_array())
            continue;
        for (auto const& item : *listed) {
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
            m_kept_cost = cost_plus(m_kept_cost, m_notes.refuse(ready, ready.begin()));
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
    return !m_kept.empty() || m_pages.unstored_count() > 0 || m_journal_stale || !m_imports.empty();
}

bool KeptChanges::stopping(std::stop_token const& stop) const
{
    if (stop.stop_requested())
        return true;
    std::lock_guard lock(m_mutex);
    return !m_running;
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

bool KeptChanges::try_once(std::stop_token const& stop)
{
    char const* failure = "an unknown failure";
    try {
        // A regular path: a failure earlier in the run may have spent the reserve.
        hold_allocation_reserve();
        store_kept(stop);
        return true;
    } catch (std::bad_alloc const&) {
        failure = "out of memory";
    } catch (std::exception const& error) {
        failure = error.what();
    } catch (...) {
    }
    // Not another program's hold: the page's flag must not say that it waits for one.
    m_database_held = false;
    {
        // A step that unwound after its commit left its session marked; what it stored is
        // stored, and memory learns it by the next try.
        std::lock_guard lock(m_mutex);
        m_session_stores.committed();
        m_journal_stale = true;
    }
    m_wake.notify_all();
    // The changes stay kept and are tried again after a pause; the log line may fail as well.
    try {
        note_failure(failure);
    } catch (...) {
    }
    return false;
}

void KeptChanges::note_failure(std::string const& what)
{
    if (m_failing)
        return;
    m_failing = true;
    log_line(fmt::format("kept dashboard changes wait: {}", what));
}

struct KeptChanges::Snapshot {
    // Each session's kept changes in the order taken, the sessions in the order of their first.
    std::vector<std::pair<std::string, std::vector<Kept>>> sessions;
    std::vector<std::pair<std::string, std::int64_t>> pages;
    std::vector<std::string> imports;
    // The last change taken before the snapshot.
    std::uint64_t last_id = 0;

    bool empty() const { return sessions.empty() && pages.empty() && imports.empty(); }
};

struct KeptChanges::StepOutcome {
    std::string session;
    std::vector<std::uint64_t> stored;
    // Changes refused, by id, with the error their page hears.
    std::vector<std::pair<std::uint64_t, char const*>> refused;
    // The records whose change was dropped, by the change that named them.
    std::vector<std::pair<std::uint64_t, DroppedRecord>> dropped;
    // Notes for the pages, made ready before the commit so that settling allocates nothing:
    // a refusal for each of `refused`, in its order, and a note for each of `dropped`.
    std::list<Refusal> refusal_notes;
    std::vector<std::list<Refusal>::iterator> refusal_at;
    std::list<Dropped> dropped_notes;
    std::vector<std::pair<std::uint64_t, std::list<Dropped>::iterator>> dropped_at;
    // The pages' numbers stored with the changes.
    std::vector<std::pair<std::string, std::int64_t>> pages;
    // Why the session's document or older file does not read, when it does not, and its note.
    std::optional<std::string> unreadable;
    UnstorableNote unreadable_note;
    // The session's older document was imported, or its changes stored on it: its file goes.
    bool started_from_file = false;
    // The import a read asked for is done (or found nothing to do).
    bool import_done = false;
    // A shortage that passes kept the session from being stored now: it waits for the next try.
    bool waits_for_next_try = false;
};

KeptChanges::Snapshot KeptChanges::take_snapshot()
{
    Snapshot snapshot;
    std::lock_guard lock(m_mutex);
    if (m_journal_stale)
        rewrite_journal();
    std::map<std::string_view, std::size_t> place;
    for (auto const& kept : m_kept) {
        auto [at, added] = place.try_emplace(kept.session, snapshot.sessions.size());
        if (added)
            snapshot.sessions.emplace_back(kept.session, std::vector<Kept> {});
        snapshot.sessions[at->second].second.push_back(kept);
    }
    snapshot.pages = m_pages.unstored();
    snapshot.imports.assign(m_imports.begin(), m_imports.end());
    snapshot.last_id = m_last_id;
    return snapshot;
}

void KeptChanges::store_kept(std::stop_token const& stop)
{
    auto snapshot = take_snapshot();
    if (snapshot.empty())
        return;
    bool stored_any = false;
    bool all_stored = true;
    bool first_step = true;
    // Answers whether the try may take its next step: not after a failure of the database, nor
    // once the program stops. Between steps the writing connection is free a moment, so that a
    // write waiting for it gets it before the next step.
    auto next_step = [&] {
        if (!first_step)
            std::this_thread::sleep_for(STEP_PAUSE);
        first_step = false;
        return !stopping(stop);
    };
    auto change_waits = [&] {
        std::lock_guard lock(m_mutex);
        return !m_kept.empty() && m_kept.back().id > snapshot.last_id;
    };
    auto took = [&](Result<StepOutcome> outcome) {
        if (!outcome) {
            m_database_held = store::kv_failed_while_held(outcome.error());
            note_failure(outcome.error().text());
            all_stored = false;
            return false;
        }
        m_database_held = false;
        stored_any = stored_any || !outcome->stored.empty() || outcome->started_from_file;
        all_stored = all_stored && !outcome->waits_for_next_try;
        settle(*outcome);
        return true;
    };
    auto steps = [&] {
        for (auto const& [session, changes] : snapshot.sessions) {
            std::span<Kept const> rest(changes);
            while (!rest.empty()) {
                // At least one change a step, and no more patch bytes than a step may apply.
                std::size_t count = 1;
                std::size_t bytes = rest.front().patch->size();
                while (count < rest.size() && bytes + rest[count].patch->size() <= STEP_PATCH_BYTES)
                    bytes += rest[count++].patch->size();
                if (!next_step() || !took(store_session(session, rest.first(count))))
                    return false;
                rest = rest.subspan(count);
            }
        }
        for (auto const& session : snapshot.imports) {
            // A change taken meanwhile goes before the imports left: this try ends, and the next
            // one, which begins at once, stores it first.
            if (change_waits()) {
                all_stored = false;
                return false;
            }
            if (!next_step() || !took(import_session(session)))
                return false;
        }
        if (!snapshot.pages.empty()) {
            if (!next_step())
                return false;
            store::ShortBusyWait short_wait(m_timing.busy_wait);
            std::vector<std::string> pages;
            pages.reserve(snapshot.pages.size());
            for (auto const& [page, seq] : snapshot.pages)
                pages.push_back(page);
            auto stored = store_page_numbers(pages);
            if (!stored) {
                m_database_held = store::kv_failed_while_held(stored.error());
                note_failure(stored.error().text());
                return false;
            }
            std::lock_guard lock(m_mutex);
            for (auto const& [page, seq] : *stored) {
                if (m_pages.stored(page, seq))
                    m_kept_cost -= page_cost(page);
            }
            m_pages.forget();
        }
        return true;
    };
    bool const whole = steps() && all_stored;
    {
        std::lock_guard lock(m_mutex);
        if (m_journal_stale)
            rewrite_journal();
    }
    m_wake.notify_all();
    if (whole && m_failing) {
        m_failing = false;
        log_line("kept dashboard changes are stored");
    }
    if (stored_any && m_after_store)
        m_after_store();
}

namespace {

// The changes applied to the document read by `base`, as compact JSON, leaving out each change
// that would make the document larger than a read opens (`too_large` gets it): the others are
// stored. A change over the bound is rare (a page's change is checked when it is taken), so that
// finding it may read and apply again: the longest run of changes that fits is found by halves.
template<class Change>
Result<std::string> text_within_bound(std::function<Result<Json>()> const& base, std::vector<Change> const& changes,
    std::vector<std::pair<std::uint64_t, DroppedRecord>>& dropped, std::vector<Change>& too_large)
{
    auto apply = [&](std::vector<Change> const& applied, bool note_dropped) -> Result<std::string> {
        auto document = TRY(base());
        for (auto const& change : applied) {
            std::vector<DroppedRecord> records;
            document = apply_patch_text(std::move(document), *change->patch, note_dropped ? &records : nullptr);
            for (auto& record : records)
                dropped.emplace_back(change->id, std::move(record));
        }
        return to_compact_json(document);
    };
    auto text = TRY(apply(changes, true));
    if (text.size() <= MAX_STORED_DOCUMENT_BYTES)
        return text;
    dropped.clear();
    text.clear();
    text.shrink_to_fit();
    // A base already over the bound takes none of them: each is refused at once, without a
    // search that would read and apply again for every one.
    if (TRY(apply({}, false)).size() > MAX_STORED_DOCUMENT_BYTES) {
        too_large = changes;
        return std::string();
    }
    std::vector<Change> fitting;
    std::vector<Change> rest = changes;
    auto fits = [&](std::size_t count) -> Result<bool> {
        auto tried = fitting;
        tried.insert(tried.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count));
        return TRY(apply(tried, false)).size() <= MAX_STORED_DOCUMENT_BYTES;
    };
    while (!rest.empty()) {
        if (TRY(fits(rest.size()))) {
            fitting.insert(fitting.end(), rest.begin(), rest.end());
            break;
        }
        // The first `low` fit and the first `high` do not.
        std::size_t low = 0;
        std::size_t high = rest.size();
        while (high - low > 1) {
            auto const middle = low + (high - low) / 2;
            (TRY(fits(middle)) ? low : high) = middle;
        }
        fitting.insert(fitting.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(low));
        too_large.push_back(rest[low]);
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(low) + 1);
    }
    return apply(fitting, true);
}

}

bool KeptChanges::replaced_under_way(Kept const& kept) const
{
    return std::ranges::any_of(m_replacing, [&](Replacing const& replacing) {
        return replacing.session == kept.session && kept.id <= replacing.replaces_up_to;
    });
}

std::vector<KeptChanges::Kept const*> KeptChanges::still_pending(std::span<Kept const> batch) const
{
    std::vector<Kept const*> pending;
    std::lock_guard lock(m_mutex);
    auto kept = m_kept.begin();
    for (auto const& change : batch) {
        // Both lists are in the order the changes were taken.
        while (kept != m_kept.end() && kept->id < change.id)
            ++kept;
        if (kept == m_kept.end() || kept->id != change.id)
            continue;
        // What a whole document being stored replaces is left out.
        if (!replaced_under_way(change))
            pending.push_back(&change);
    }
    return pending;
}

Result<KeptChanges::StepOutcome> KeptChanges::store_session(std::string const& session, std::span<Kept const> batch)
{
    // The document is read and patched outside any transaction, through the read connection, so
    // that however long the patching takes, no write waits for it; the transaction stores it only
    // when the entry is still the one read and the changes are still to be stored, else the step
    // reads again (a whole document landed meanwhile).
    constexpr int ATTEMPTS = 3;
    {
        // While another program holds the database, the step ends here, before it patches for
        // nothing: a hold is found by taking the write lock, which an empty transaction does.
        store::ShortBusyWait short_wait(m_timing.busy_wait);
        TRY(store::kv_transaction(m_store, [](store::KvTransaction&) -> Result<void> { return {}; }));
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        StepOutcome outcome;
        outcome.session = session;
        auto pending = still_pending(batch);
        if (pending.empty())
            return outcome;
        auto const considered = pending.size();
        auto refuse_all = [&](std::string why, char const* error) {
            outcome.unreadable = std::move(why);
            for (auto const* change : pending)
                outcome.refused.emplace_back(change->id, error);
        };
        auto sealed = TRY(store::kv_get_sealed(m_reads, APP_STATE_NAMESPACE, session));
        auto const read_stamp
            = sealed ? std::optional<store::KvSealStamp>(store::seal_stamp_of(*sealed)) : std::nullopt;
        std::optional<std::string> text;
        auto opened = sealed ? store::decrypt_payload(m_reads.cipher, *sealed) : Result<Json>(Json());
        // An entry sealed under an earlier key counts as none, as a read has it; any other entry
        // that does not open is never stored over.
        bool const nothing_stored = !sealed || (!opened && store::is_sealed_under_another_key(opened.error()));
        if (sealed && !opened && !nothing_stored) {
            refuse_all(fmt::format("the stored dashboard does not open: {}", opened.error().text()),
                CHANGE_DOCUMENT_UNREADABLE);
        } else {
            // The document the changes apply to; opened again only when a change does not fit.
            bool first = true;
            auto base = [&]() -> Result<Json> {
                if (!nothing_stored) {
                    if (std::exchange(first, false))
                        return std::move(*opened);
                    return store::decrypt_payload(m_reads.cipher, *sealed);
                }
                return app_state_when_nothing_stored(m_data_dir, session, m_store.log);
            };
            std::vector<Kept const*> too_large;
            auto patched = text_within_bound(base, pending, outcome.dropped, too_large);
            auto const scope = patched ? FailureScope::Session : failure_scope(patched.error());
            if (!patched && scope == FailureScope::Database)
                return fail(std::move(patched).error());
            if (!patched && scope == FailureScope::SessionWaits) {
                outcome.waits_for_next_try = true;
                note_failure(patched.error().text());
                return outcome;
            }
            if (!patched) {
                refuse_all("its older dashboard file does not read", CHANGE_DOCUMENT_UNREADABLE);
            } else {
                for (auto const* change : too_large) {
                    outcome.refused.emplace_back(change->id, CHANGE_DOCUMENT_TOO_LARGE);
                    std::erase(pending, change);
                }
                std::ranges::sort(outcome.refused);
                if (!pending.empty())
                    text = std::move(*patched);
            }
        }
        sealed.reset();
        opened = Json();
        // Everything settling needs is made here, before the commit, after which nothing may fail.
        std::vector<std::string> pages;
        auto of_id = [&](std::uint64_t id) { return std::ranges::find(batch, id, &Kept::id); };
        auto note_page = [&](std::string const& page) {
            if (std::ranges::find(pages, page) == pages.end())
                pages.push_back(page);
        };
        for (auto const& [id, error] : outcome.refused) {
            auto const& change = *of_id(id);
            outcome.refusal_notes.push_back(Refusal { change.session, change.page, change.seq, error });
            outcome.refusal_at.push_back(std::prev(outcome.refusal_notes.end()));
            note_page(change.page);
        }
        for (auto const* change : pending)
            note_page(change->page);
        for (auto& [id, record] : outcome.dropped) {
            auto const& change = *of_id(id);
            outcome.dropped_notes.push_back(Dropped { change.session, change.page, change.seq, std::move(record) });
            outcome.dropped_at.emplace_back(id, std::prev(outcome.dropped_notes.end()));
        }
        outcome.dropped.clear();
        if (outcome.unreadable)
            outcome.unreadable_note = unstorable_note(session, *outcome.unreadable);

        bool entry_changed = false;
        bool committing = false;
        store::ShortBusyWait short_wait(m_timing.busy_wait);
        auto result = store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
            entry_changed = false;
            // The write lock is held from here to the commit, so no whole document lands in
            // between: the entry and the changes are checked against what was patched.
            if (TRY(changes.seal_stamp(APP_STATE_NAMESPACE, session)) != read_stamp
                || still_pending(batch).size() != considered) {
                entry_changed = true;
                return {};
            }
            // The pages' numbers go with their changes, stored or refused (and the refusals with
            // them), so that no crash after this commit lets an older change of theirs in.
            outcome.pages = TRY(put_page_entries(changes, pages, outcome.refusal_notes));
            if (!text)
                return {};
            TRY(changes.put_json_text(APP_STATE_NAMESPACE, session, *text));
            outcome.started_from_file = nothing_stored;
            for (auto const* change : pending)
                outcome.stored.push_back(change->id);
            // From here to settle(), a read of the session may find the document either way. The
            // keeper's lock ranks above the database's, and is taken inside the transaction only.
            std::lock_guard lock(m_mutex);
            m_session_stores.committing(session);
            committing = true;
            return {};
        });
        if (!result) {
            if (committing) {
                std::lock_guard lock(m_mutex);
                m_session_stores.committed();
            }
            m_wake.notify_all();
            return fail(std::move(result).error());
        }
        if (!entry_changed)
            return outcome;
    }
    // Whole documents kept landing: the changes stay kept for the next try.
    StepOutcome outcome;
    outcome.session = session;
    outcome.waits_for_next_try = true;
    return outcome;
}

Result<KeptChanges::StepOutcome> KeptChanges::import_session(std::string const& session)
{
    StepOutcome outcome;
    store::ShortBusyWait short_wait(m_timing.busy_wait);
    TRY(store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
        outcome = StepOutcome {};
        outcome.session = session;
        outcome.import_done = true;
        auto imported = import_legacy_app_state(changes, m_data_dir, session, m_store.log);
        auto const scope = imported ? FailureScope::Session : failure_scope(imported.error());
        if (!imported && scope == FailureScope::Database)
            return fail(std::move(imported).error());
        if (!imported && scope == FailureScope::SessionWaits) {
            outcome.waits_for_next_try = true;
            return {};
        }
        if (!imported) {
            outcome.unreadable = "its older dashboard file does not read";
            outcome.unreadable_note = unstorable_note(session, *outcome.unreadable);
            return {};
        }
        outcome.started_from_file = *imported == LegacyImport::Imported;
        return {};
    }));
    return outcome;
}

Result<std::vector<std::pair<std::string, std::int64_t>>> KeptChanges::put_page_entries(
    store::KvTransaction& changes, std::vector<std::string> const& pages, std::list<Refusal> const& refused)
{
    std::vector<std::pair<std::string, Json>> entries;
    std::vector<std::pair<std::string, std::int64_t>> numbers;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& page : pages) {
            // A page with a change kept or refused is held by memory until its number is stored.
            auto const seq = m_pages.seq_of(page);
            if (!seq)
                continue;
            auto refusals = m_notes.refusals_of_page(page);
            for (auto const& refusal : refused) {
                if (refusal.page == page)
                    refusals.push_back(refusal);
            }
            entries.emplace_back(page, page_entry(*seq, refusals));
            numbers.emplace_back(page, *seq);
        }
    }
    if (entries.empty())
        return numbers;
    for (auto const& [page, entry] : entries)
        TRY(changes.put(CHANGE_PAGES_NAMESPACE, page, entry));
    TRY(changes.prune(CHANGE_PAGES_NAMESPACE, 0, STORED_PAGES));
    return numbers;
}

Result<std::vector<std::pair<std::string, std::int64_t>>> KeptChanges::store_page_numbers(
    std::vector<std::string> const& pages)
{
    std::vector<std::pair<std::string, std::int64_t>> numbers;
    TRY(store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
        numbers = TRY(put_page_entries(changes, pages));
        return {};
    }));
    return numbers;
}

void KeptChanges::settle(StepOutcome& outcome)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_session_stores.is_committing(outcome.session)) {
            m_session_stores.committed();
            m_session_stores.note(outcome.session);
        }
        // An import that took the file in is done once the file is gone, below.
        if (outcome.import_done && !outcome.waits_for_next_try && !outcome.started_from_file)
            m_imports.erase(outcome.session);
        if (!outcome.unreadable_note.empty())
            note_unstorable(std::move(outcome.unreadable_note));
        bool changed = false;
        std::erase_if(m_kept, [&](Kept const& kept) {
            // Both in the order the changes were taken.
            if (std::ranges::binary_search(outcome.stored, kept.id)) {
                for (auto const& [id, note] : outcome.dropped_at) {
                    if (id == kept.id)
                        m_notes.drop(outcome.dropped_notes, note);
                }
                m_kept_cost -= kept.cost;
                changed = true;
                return true;
            }
            auto refused
                = std::ranges::lower_bound(outcome.refused, kept.id, {}, &std::pair<std::uint64_t, char const*>::first);
            if (refused == outcome.refused.end() || refused->first != kept.id)
                return false;
            auto const at = static_cast<std::size_t>(refused - outcome.refused.begin());
            refuse(kept, refused->second, outcome.refusal_notes, outcome.refusal_at[at]);
            changed = true;
            return true;
        });
        for (auto const& [page, seq] : outcome.pages) {
            if (m_pages.stored(page, seq))
                m_kept_cost -= page_cost(page);
        }
        m_pages.forget();
        if (changed) {
            m_version.fetch_add(1);
            m_journal_stale = true;
            // Emptied at once, which costs nothing; else written again once the try ends, not
            // after each of its steps. A failure leaves it stale, to be written by the thread.
            if (m_kept.empty()) {
                try {
                    rewrite_journal();
                } catch (...) {
                }
            }
        }
    }
    // Only once memory holds what was stored: the file is the document no longer.
    if (outcome.started_from_file) {
        try {
            remove_legacy_state_file(m_data_dir, outcome.session);
        } catch (...) {
        }
        std::lock_guard lock(m_mutex);
        m_imports.erase(outcome.session);
    }
    m_wake.notify_all();
    if (!outcome.refused.empty()) {
        log_line(fmt::format("dashboard changes of session {:?} cannot be stored and are refused: {}", outcome.session,
            outcome.unreadable.value_or("they would make the document larger than a read opens")));
    }
}

void KeptChanges::refuse(
    Kept const& kept, char const* error, std::list<Refusal>& ready, std::list<Refusal>::iterator note) noexcept
{
    m_kept_cost = cost_plus(m_kept_cost - kept.cost, m_notes.refuse(ready, note));
    if (auto waiting = m_waiting.find(kept.id); waiting != m_waiting.end())
        waiting->second = error;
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

Result<kept::PageNumbers::Seen*> KeptChanges::pin_page(std::string const& page)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto* seen = m_pages.pin(page))
            return seen;
    }
    // Forgotten by memory, or never seen: the database holds the number of every page whose
    // number memory let go of. Read without the lock; a change of the same page taken meanwhile
    // put the page back with the same number or a later one, which stays.
    auto entry = TRY(store::kv_get_readable(m_reads, CHANGE_PAGES_NAMESPACE, page));
    std::int64_t const stored = entry ? page_entry_seq(*entry) : 0;
    std::lock_guard lock(m_mutex);
    return &m_pages.pin_with(page, stored);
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

    // Declared before the pin, so that the pin goes first, with the lock held or taken for it.
    std::unique_lock lock(m_mutex, std::defer_lock);
    auto* seen = TRY(pin_page(change.page));
    ScopeExit unpin([&] {
        if (lock.owns_lock()) {
            --seen->pinned;
            return;
        }
        std::lock_guard relock(m_mutex);
        --seen->pinned;
    });
    // A bound of the document the change would make: what is stored, with the texts of the kept
    // patches added, seen as one state. The stored size is read without the lock, which ranks
    // above the database's; a store of the session meanwhile has it read again.
    std::uint64_t document = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == CONSISTENT_READ_ATTEMPTS)
            return fail_message(DOCUMENT_READ_BUSY, AppError::Reason::Busy);
        lock.lock();
        if (!m_wake.wait_for(lock, COMMIT_WAIT, [&] { return !m_session_stores.is_committing(change.session); })) {
            lock.unlock();
            continue;
        }
        auto const stamp = m_session_stores.now();
        lock.unlock();
        document = TRY(stored_app_state_size(m_reads, m_data_dir, change.session)) + patch->size();
        lock.lock();
        if (!stored_meanwhile(change.session, stamp))
            break;
        lock.unlock();
    }

    if (change.seq <= seen->seq)
        return fail_message(APP_STATE_SUPERSEDED, AppError::Reason::Superseded);
    // The page is there and says which refusals it heard of: those go, the others stay whatever
    // this change becomes.
    m_kept_cost -= m_notes.heard(change.session, change.page, change.heard);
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
        (void)m_notes.take_refusal(change.session, change.page, change.seq, released);
        m_kept_cost -= released;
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
    for (int attempt = 0; attempt < CONSISTENT_READ_ATTEMPTS; ++attempt) {
        // Taken before the document is read, so that a change stored meanwhile is still among
        // them: applied again over a document that holds it already, it leaves it as it is. A
        // later change stored meanwhile would be undone by them: the read is made again then.
        std::vector<std::shared_ptr<std::string const>> patches;
        std::uint64_t stamp = 0;
        {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_for(lock, COMMIT_WAIT, [&] { return !m_session_stores.is_committing(session); }))
                continue;
            stamp = m_session_stores.now();
            patches = kept_patches(session);
        }
        auto found = find();
        {
            std::lock_guard lock(m_mutex);
            if (found) {
                note_readable(session);
                // Stored by the thread, never here: a read waits for no writer.
                if (found->from_legacy_file && (m_imports.contains(session) || m_imports.size() < WAITING_IMPORTS)) {
                    m_imports.insert(session);
                    m_try_now = true;
                    m_wake.notify_all();
                }
            } else if (found.error().is(AppError::Reason::Unstorable)) {
                note_unstorable(session, found.error().text());
                // Its kept changes, if any, are refused by the next try.
                if (!patches.empty()) {
                    m_try_now = true;
                    m_wake.notify_all();
                }
            }
            // With nothing to apply, what was read is a state that was stored.
            if (found && !patches.empty() && stored_meanwhile(session, stamp))
                continue;
        }
        if (!found)
            return fail(std::move(found).error());
        if (patches.empty() && found->stored_text)
            return std::move(*found->stored_text);
        Json document = found->stored_text ? TRY(parse_json(*found->stored_text)) : std::move(found->document);
        found->stored_text.reset();
        for (auto const& patch : patches)
            document = apply_patch_text(std::move(document), *patch);
        return to_compact_json(document);
    }
    return fail_message(DOCUMENT_READ_BUSY, AppError::Reason::Busy);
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

    std::vector<std::pair<std::string, std::int64_t>> pages;
    bool committing = false;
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
        m_session_stores.committing(session);
        committing = true;
        return {};
    };
    // No lock of the keeper's is held here: the store waits for the database as any write does,
    // and a try under way leaves out what this document replaces.
    auto stored = store(commit);
    if (!stored) {
        {
            std::lock_guard lock(m_mutex);
            if (committing)
                m_session_stores.committed();
            // A reply kept for the reads of the document while the store waited is not kept on.
            m_version.fetch_add(1);
        }
        m_wake.notify_all();
        return fail(std::move(stored).error());
    }
    {
        std::lock_guard lock(m_mutex);
        if (committing)
            m_session_stores.committed();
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
        for (auto const& [page, seq] : pages) {
            if (m_pages.stored(page, seq))
                m_kept_cost -= page_cost(page);
        }
        m_version.fetch_add(1);
        if (dropped > 0) {
            try {
                rewrite_journal();
            } catch (...) {
                // The thread writes it again; the document is stored whatever the journal holds.
                m_journal_stale = true;
            }
        }
    }
    m_wake.notify_all();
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
    m_try_now = true;
    m_wake.notify_all();
    auto none_kept = m_wake.wait_for(lock, limit, [&] { return (m_kept.empty() && m_imports.empty()) || !m_running; });
    m_draining = false;
    return none_kept && m_kept.empty();
}

}
