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
#include <utility>

namespace vanto {

namespace {

// Enough for SQLite and a document patched and written; far below a default thread's.
constexpr std::size_t KEEPER_STACK_BYTES = 512 * 1024;

constexpr std::size_t MAX_PAGE_LENGTH = 64;
// Room in a journal line beside the patch: the session id, the page and the seq.
constexpr std::size_t JOURNAL_LINE_ROOM = 64 * 1024;

bool is_page_character(char character)
{
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z')
        || (character >= '0' && character <= '9') || character == '_' || character == '-';
}

bool is_page_name(std::string_view page)
{
    return !page.empty() && page.size() <= MAX_PAGE_LENGTH && std::ranges::all_of(page, is_page_character);
}

// A journal line as an earlier run wrote it, or nothing when it does not read whole.
std::optional<StateChange> read_journal_line(std::string_view line)
{
    if (line.empty())
        return std::nullopt;
    auto record = parse_json(line, { .max_bytes = MAX_STATE_CHANGE_BYTES + JOURNAL_LINE_ROOM });
    if (!record || !record->is_object())
        return std::nullopt;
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

// What a list of notes about the pages' changes holds of one page, oldest first.
template<class Note>
std::vector<Note> of_page(std::deque<Note> const& notes, std::string const& session, std::string const& page)
{
    std::vector<Note> found;
    for (auto const& note : notes) {
        if (note.session == session && note.page == page)
            found.push_back(note);
    }
    return found;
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
    return StateChange { std::move(session), std::move(*page), *seq, *patch };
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
              auto patch = std::make_shared<std::string const>(to_compact_json(change->patch));
              auto const cost = change_cost(change->session, change->page, *patch);
              auto& seen = m_pages[change->page];
              bool const newly_unstored = seen.seq <= seen.stored_seq;
              auto const added = cost + (newly_unstored ? page_cost(change->page) : 0);
              // A journal of the program's own never holds more than the bound; the rest of a larger
              // one is not the program's.
              if (m_kept_cost + added > MAX_KEPT_CHANGE_BYTES) {
                  ++skipped;
                  log_line(fmt::format("state journal: line {} is beyond what may be kept and is skipped", number));
                  return;
              }
              seen.seq = std::max(seen.seq, change->seq);
              seen.touched = ++m_page_clock;
              if (newly_unstored)
                  ++m_unstored_pages;
              m_kept_cost += added;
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

void KeptChanges::start()
{
    read_journal();
    (void)try_once();
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    // Set before the thread starts, which takes the lock held here before it reads this.
    m_running = true;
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
    return !m_kept.empty() || m_unstored_pages > 0 || m_journal_stale || !m_imports.empty();
}

void KeptChanges::run(std::stop_token const& /*stop*/)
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
        (void)try_once();
        lock.lock();
        m_tries_ended = generation;
        m_wake.notify_all();
    }
}

bool KeptChanges::try_once()
{
    char const* failure = "an unknown failure";
    try {
        // A regular path: a failure earlier in the run may have spent the reserve.
        hold_allocation_reserve();
        store_kept();
        return true;
    } catch (std::bad_alloc const&) {
        failure = "out of memory";
    } catch (std::exception const& error) {
        failure = error.what();
    } catch (...) {
    }
    // Not another program's hold: the page's flag must not say that it waits for one.
    m_database_held = false;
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

void KeptChanges::store_kept()
{
    struct Pending {
        std::uint64_t id = 0;
        std::string session;
        std::shared_ptr<std::string const> patch;
    };
    std::vector<Pending> pending;
    std::vector<std::pair<std::string, std::int64_t>> pages;
    std::vector<std::string> imports;
    {
        std::lock_guard lock(m_mutex);
        if (m_journal_stale)
            rewrite_journal();
        pending.reserve(m_kept.size());
        for (auto const& kept : m_kept)
            pending.push_back(Pending { kept.id, kept.session, kept.patch });
        for (auto const& [page, seen] : m_pages) {
            if (seen.seq > seen.stored_seq)
                pages.emplace_back(page, seen.seq);
        }
        imports.assign(m_imports.begin(), m_imports.end());
    }
    if (pending.empty() && pages.empty() && imports.empty())
        return;

    struct Unstorable {
        std::string session;
        std::string why;
        // CHANGE_DOCUMENT_UNREADABLE, or CHANGE_DOCUMENT_TOO_LARGE for a document that does read.
        char const* error;
    };
    std::vector<std::uint64_t> stored;
    std::vector<Unstorable> unstorable;
    // The records whose change was dropped, by the change that named them.
    std::vector<std::pair<std::uint64_t, DroppedRecord>> dropped;
    // Sessions whose document started from their older file, if any, which goes once it is stored.
    std::vector<std::string> started_without_entry;
    store::ShortBusyWait short_wait(m_timing.busy_wait);
    auto result = store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
        stored.clear();
        unstorable.clear();
        started_without_entry.clear();
        dropped.clear();
        {
            // The write lock is held from here to the commit, so no whole document lands in
            // between: what a replace dropped, or is about to drop, is left out now. The keeper's
            // lock ranks above the database's, and is taken inside the transaction only.
            std::lock_guard lock(m_mutex);
            auto kept = m_kept.begin();
            std::erase_if(pending, [&](Pending const& change) {
                // Both lists are in the order the changes were taken.
                while (kept != m_kept.end() && kept->id < change.id)
                    ++kept;
                if (kept == m_kept.end() || kept->id != change.id)
                    return true;
                return std::ranges::any_of(m_replacing, [&](Replacing const& replacing) {
                    return replacing.session == change.session && change.id <= replacing.taken_before;
                });
            });
        }
        // Each session's changes together, in the order they were taken.
        std::ranges::stable_sort(pending, {}, &Pending::session);
        for (auto first = pending.begin(); first != pending.end();) {
            auto const& session = first->session;
            auto last
                = std::find_if(first, pending.end(), [&](Pending const& change) { return change.session != session; });
            auto entry = changes.get(APP_STATE_NAMESPACE, session);
            if (!entry && is_database_read_failure(entry.error()))
                return fail(std::move(entry).error());
            // An entry sealed under an earlier key counts as none, as a read has it; any other entry
            // that does not open is never stored over.
            if (!entry && !store::is_sealed_under_another_key(entry.error())) {
                unstorable.push_back(
                    { session, fmt::format("the stored dashboard does not open: {}", entry.error().text()),
                        CHANGE_DOCUMENT_UNREADABLE });
                first = last;
                continue;
            }
            auto document = entry && *entry ? Result<Json>(std::move(**entry))
                                            : app_state_when_nothing_stored(m_data_dir, session);
            if (!document && is_database_read_failure(document.error()))
                return fail(std::move(document).error());
            if (!document) {
                unstorable.push_back(
                    { session, fmt::format("the older dashboard file does not read: {}", document.error().text()),
                        CHANGE_DOCUMENT_UNREADABLE });
                first = last;
                continue;
            }
            bool const without_entry = !entry || !*entry;
            for (auto change = first; change != last; ++change) {
                std::vector<DroppedRecord> records;
                *document = apply_patch_text(std::move(*document), *change->patch, &records);
                for (auto& record : records)
                    dropped.emplace_back(change->id, std::move(record));
            }
            auto text = to_compact_json(*document);
            *document = Json();
            if (text.size() > MAX_STORED_DOCUMENT_BYTES) {
                unstorable.push_back(
                    { session, fmt::format("it would be larger than a read opens ({} bytes)", text.size()),
                        CHANGE_DOCUMENT_TOO_LARGE });
                first = last;
                continue;
            }
            TRY(changes.put_json_text(APP_STATE_NAMESPACE, session, text));
            if (without_entry)
                started_without_entry.push_back(session);
            for (auto change = first; change != last; ++change)
                stored.push_back(change->id);
            first = last;
        }
        // Legacy documents that reads found, where no change stored one already.
        for (auto const& session : imports) {
            if (std::ranges::find(started_without_entry, session) != started_without_entry.end())
                continue;
            auto imported = import_legacy_app_state(changes, m_data_dir, session);
            if (!imported && is_database_read_failure(imported.error()))
                return fail(std::move(imported).error());
            if (!imported) {
                unstorable.push_back(
                    { session, fmt::format("the older dashboard file does not read: {}", imported.error().text()),
                        CHANGE_DOCUMENT_UNREADABLE });
                continue;
            }
            if (*imported == LegacyImport::Imported)
                started_without_entry.push_back(session);
        }
        for (auto const& [page, seq] : pages)
            TRY(changes.put(CHANGE_PAGES_NAMESPACE, page, Json(seq)));
        if (!pages.empty())
            TRY(changes.prune(CHANGE_PAGES_NAMESPACE, 0, STORED_PAGES));
        return {};
    });
    if (!result) {
        m_database_held = store::kv_failed_while_held(result.error());
        note_failure(result.error().text());
        return;
    }
    m_database_held = false;
    for (auto const& session : started_without_entry)
        remove_legacy_state_file(m_data_dir, session);
    std::ranges::sort(stored);
    // The changes of the sessions that could not be stored, by id, with why.
    std::vector<std::pair<std::uint64_t, std::string>> refused;
    for (auto const& change : pending) {
        auto found = std::ranges::find(unstorable, change.session, &Unstorable::session);
        if (found != unstorable.end())
            refused.emplace_back(change.id, found->error);
    }
    {
        std::lock_guard lock(m_mutex);
        for (auto const& session : imports)
            m_imports.erase(session);
        for (auto const& session : unstorable) {
            if (session.error == std::string_view(CHANGE_DOCUMENT_UNREADABLE))
                note_unstorable(session.session, session.why);
        }
        auto const before = m_kept.size();
        std::erase_if(m_kept, [&](Kept const& kept) {
            if (!std::ranges::binary_search(stored, kept.id))
                return false;
            for (auto const& [id, record] : dropped) {
                if (id != kept.id)
                    continue;
                m_dropped.push_back(Dropped { kept.session, kept.page, kept.seq, record });
                if (m_dropped.size() > REMEMBERED_DROPPED_RECORDS)
                    m_dropped.pop_front();
            }
            m_kept_cost -= kept.cost;
            return true;
        });
        for (auto const& [page, seq] : pages) {
            auto seen = m_pages.find(page);
            if (seen == m_pages.end() || seen->second.seq <= seen->second.stored_seq)
                continue;
            seen->second.stored_seq = std::max(seen->second.stored_seq, seq);
            if (seen->second.seq > seen->second.stored_seq)
                continue;
            --m_unstored_pages;
            m_kept_cost -= page_cost(page);
        }
        forget_pages();
        bool const stored_some = m_kept.size() != before;
        drop_refused(refused);
        if (stored_some && refused.empty()) {
            m_version.fetch_add(1);
            rewrite_journal();
        }
    }
    m_wake.notify_all();
    if (unstorable.empty() && m_failing) {
        m_failing = false;
        log_line("kept dashboard changes are stored");
    }
    for (auto const& session : unstorable) {
        log_line(fmt::format(
            "dashboard changes of session {:?} cannot be stored and are refused: {}", session.session, session.why));
    }
    if (!stored.empty() && m_after_store)
        m_after_store();
}

void KeptChanges::drop_refused(std::vector<std::pair<std::uint64_t, std::string>> const& refused)
{
    if (refused.empty())
        return;
    std::erase_if(m_kept, [&](Kept const& kept) {
        auto found = std::ranges::find(refused, kept.id, &std::pair<std::uint64_t, std::string>::first);
        if (found == refused.end())
            return false;
        m_refusals.push_back(Refusal { kept.session, kept.page, kept.seq, found->second });
        if (m_refusals.size() > REMEMBERED_REFUSALS)
            m_refusals.pop_front();
        m_kept_cost -= kept.cost;
        return true;
    });
    m_version.fetch_add(1);
    rewrite_journal();
}

void KeptChanges::note_unstorable(std::string const& session, std::string const& why)
{
    if (!m_unstorable.contains(session) && m_unstorable.size() >= REMEMBERED_UNSTORABLE_SESSIONS)
        m_unstorable.erase(m_unstorable.begin());
    m_unstorable.insert_or_assign(session, why);
}

void KeptChanges::note_readable(std::string const& session) { m_unstorable.erase(session); }

std::vector<KeptChanges::Dropped> KeptChanges::dropped(std::string const& session, std::string const& page) const
{
    std::lock_guard lock(m_mutex);
    return of_page(m_dropped, session, page);
}

std::vector<KeptChanges::Refusal> KeptChanges::refusals(std::string const& session, std::string const& page) const
{
    std::lock_guard lock(m_mutex);
    return of_page(m_refusals, session, page);
}

bool KeptChanges::is_kept(std::uint64_t id) const
{
    return std::ranges::any_of(m_kept, [id](Kept const& kept) { return kept.id == id; });
}

Result<void> KeptChanges::pin_page(std::string const& page)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto seen = m_pages.find(page); seen != m_pages.end()) {
            seen->second.touched = ++m_page_clock;
            ++seen->second.pinned;
            return {};
        }
    }
    // Forgotten by memory, or never seen: the database holds the number of every page whose
    // number memory let go of. Read without the lock; a change of the same page taken meanwhile
    // put the page back with the same number or a later one, which stays.
    auto entry = TRY(store::kv_get_readable(m_reads, CHANGE_PAGES_NAMESPACE, page));
    std::int64_t stored = 0;
    if (entry) {
        if (auto number = json_written_integer(*entry))
            stored = *number;
    }
    std::lock_guard lock(m_mutex);
    auto [seen, added] = m_pages.try_emplace(page, PageSeen { stored, stored, 0, 0 });
    seen->second.touched = ++m_page_clock;
    ++seen->second.pinned;
    if (added)
        forget_pages();
    return {};
}

void KeptChanges::forget_pages() noexcept
{
    while (m_pages.size() > REMEMBERED_PAGES + m_unstored_pages) {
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

void KeptChanges::rewrite_journal()
{
    m_journal_stale = true;
    auto next = m_kept.begin();
    auto written = m_journal.rewrite([&]() -> std::optional<StateJournal::Record> {
        if (next == m_kept.end())
            return std::nullopt;
        auto const& kept = *next++;
        return StateJournal::Record { kept.session, kept.page, kept.seq, *kept.patch };
    });
    if (!written) {
        log_line(fmt::format("state journal could not be written again: {}", written.error().text()));
        return;
    }
    m_journal_stale = false;
}

Result<ChangeTaken> KeptChanges::take(StateChange change, std::vector<DroppedRecord>* dropped)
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
    // Read before the lock is taken, which ranks above the database's: a cheap bound of the
    // document the change would make, what is stored with the texts of the kept patches added.
    std::uint64_t document = TRY(stored_app_state_size(m_reads, m_data_dir, change.session)) + patch->size();
    TRY(pin_page(change.page));

    std::unique_lock lock(m_mutex);
    auto& seen = m_pages.at(change.page);
    // Before the lock goes, whichever way the call leaves.
    ScopeExit unpin([&] { --seen.pinned; });
    if (change.seq <= seen.seq)
        return fail_message(APP_STATE_SUPERSEDED, AppError::Reason::Superseded);
    if (m_unstorable.contains(change.session))
        return fail_message(CHANGE_DOCUMENT_UNREADABLE, AppError::Reason::Unstorable);
    bool const newly_unstored = seen.seq <= seen.stored_seq;
    auto const added = cost + (newly_unstored ? page_cost(change.page) : 0);
    if (m_kept_cost + added > MAX_KEPT_CHANGE_BYTES)
        return fail_message(CHANGES_KEPT_FULL, AppError::Reason::NoRoom);
    for (auto const& kept : m_kept) {
        if (kept.session == change.session)
            document += kept.patch->size();
    }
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
    if (newly_unstored)
        ++m_unstored_pages;
    seen.seq = change.seq;
    seen.touched = ++m_page_clock;
    m_version.fetch_add(1);
    if (!m_running)
        return ChangeTaken::Kept;
    m_try_now = true;
    m_wake.notify_all();
    // Answered as soon as a try that began after the change was taken has ended: stored, refused,
    // or kept once that try failed (the next one comes after a pause).
    auto const tries_before = m_tries_started;
    m_wake.wait_for(
        lock, m_timing.answer_within, [&] { return !is_kept(id) || !m_running || m_tries_ended > tries_before; });
    if (is_kept(id))
        return ChangeTaken::Kept;
    // Refused by the try: the last refusal of the page with this number, if any, is this one.
    auto refusal = std::ranges::find_if(m_refusals.rbegin(), m_refusals.rend(), [&](Refusal const& refused) {
        return refused.session == change.session && refused.page == change.page && refused.seq == change.seq;
    });
    if (refusal != m_refusals.rend()) {
        auto const reason = refusal->error == std::string_view(CHANGE_DOCUMENT_TOO_LARGE)
            ? AppError::Reason::TooLarge
            : AppError::Reason::Unstorable;
        auto failure = fail_message(refusal->error, reason);
        // Answered here: what a page hears of later is only the refusal of a change it heard was kept.
        m_refusals.erase(std::next(refusal).base());
        return failure;
    }
    if (dropped) {
        for (auto const& record : m_dropped) {
            if (record.session == change.session && record.page == change.page && record.seq == change.seq)
                dropped->push_back(record.record);
        }
    }
    return ChangeTaken::Stored;
}

std::vector<std::shared_ptr<std::string const>> KeptChanges::kept_patches(std::string const& session) const
{
    std::vector<std::shared_ptr<std::string const>> patches;
    for (auto const& kept : m_kept) {
        if (kept.session == session)
            patches.push_back(kept.patch);
    }
    return patches;
}

Result<std::string> KeptChanges::read_text(
    std::string const& session, std::function<Result<AppStateFound>()> const& find)
{
    // Taken before the document is read, so that a change stored meanwhile is still among them:
    // applied again over a document that holds it already, it leaves it as it is.
    std::vector<std::shared_ptr<std::string const>> patches;
    {
        std::lock_guard lock(m_mutex);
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
        } else if (!is_database_read_failure(found.error()) && !found.error().is(AppError::Reason::OutOfMemory)) {
            note_unstorable(session, found.error().text());
            // Its kept changes, if any, are refused by the next try.
            if (!patches.empty()) {
                m_try_now = true;
                m_wake.notify_all();
            }
        }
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

Result<Json> KeptChanges::read(std::string const& session, std::function<Result<AppStateFound>()> const& find)
{
    return parse_json(TRY(read_text(session, find)));
}

Result<Json> KeptChanges::replace(std::string const& session, std::function<Result<Json>()> const& store)
{
    std::list<Replacing> replacing;
    replacing.push_back(Replacing { session, 0 });
    std::list<Replacing>::iterator mark;
    {
        std::lock_guard lock(m_mutex);
        replacing.front().taken_before = m_last_id;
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

    // No lock of the keeper's is held here: the store waits for the database as any write does,
    // and a try under way leaves out what this document replaces.
    auto stored = TRY(store());
    {
        std::lock_guard lock(m_mutex);
        // Whatever did not read is replaced.
        note_readable(session);
        auto const taken_before = mark->taken_before;
        auto dropped = std::erase_if(m_kept, [&](Kept const& kept) {
            if (kept.session != session || kept.id > taken_before)
                return false;
            m_kept_cost -= kept.cost;
            return true;
        });
        if (dropped > 0) {
            m_version.fetch_add(1);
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
    return static_cast<std::size_t>(std::ranges::count(m_kept, session, &Kept::session));
}

std::size_t KeptChanges::kept_bytes(std::string const& session) const
{
    std::lock_guard lock(m_mutex);
    std::size_t bytes = 0;
    for (auto const& kept : m_kept) {
        if (kept.session == session)
            bytes += kept.patch->size();
    }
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
