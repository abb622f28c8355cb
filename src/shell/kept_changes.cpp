#include "shell/kept_changes.hpp"

#include "common/allocator_settings.hpp"
#include "common/merge_patch.hpp"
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

// The document with a kept patch applied; the patch is parsed here and gone afterwards.
Json apply_patch_text(Json document, std::string const& patch)
{
    auto parsed = parse_json(patch, { .max_bytes = MAX_STATE_CHANGE_BYTES });
    // Every kept text was written from a patch that read; one that does not is left out.
    if (!parsed)
        return document;
    return apply_merge_patch(std::move(document), *parsed);
}

std::size_t change_cost(std::string const& session, std::string const& page, std::string const& patch)
{
    return session.size() + page.size() + patch.size() + KEPT_CHANGE_OVERHEAD;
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

bool KeptChanges::has_work() const { return !m_kept.empty() || m_unstored_pages > 0 || m_journal_stale; }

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
    }
    if (pending.empty() && pages.empty())
        return;

    std::vector<std::uint64_t> stored;
    std::vector<std::string> refused;
    // Sessions whose document started from their older file, if any, which goes once it is stored.
    std::vector<std::string> started_without_entry;
    store::ShortBusyWait short_wait(m_timing.busy_wait);
    auto result = store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
        stored.clear();
        refused.clear();
        started_without_entry.clear();
        {
            // The write lock is held from here to the commit, so no whole document lands in
            // between: what a replace dropped, or is about to drop, is left out now.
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
                refused.push_back(fmt::format(
                    "the stored dashboard of session {:?} does not open: {}", session, entry.error().text()));
                first = last;
                continue;
            }
            auto document = entry && *entry ? Result<Json>(std::move(**entry))
                                            : app_state_when_nothing_stored(m_data_dir, session);
            if (!document) {
                refused.push_back(fmt::format(
                    "the older dashboard file of session {:?} does not read: {}", session, document.error().text()));
                first = last;
                continue;
            }
            bool const without_entry = !entry || !*entry;
            for (auto change = first; change != last; ++change)
                *document = apply_patch_text(std::move(*document), *change->patch);
            auto text = to_compact_json(*document);
            *document = Json();
            if (text.size() > MAX_STORED_DOCUMENT_BYTES) {
                refused.push_back(fmt::format("the dashboard of session {:?} would be larger than a read opens ({} "
                                              "bytes) and is not stored",
                    session, text.size()));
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
    {
        std::lock_guard lock(m_mutex);
        auto const before = m_kept.size();
        std::erase_if(m_kept, [&](Kept const& kept) {
            if (!std::ranges::binary_search(stored, kept.id))
                return false;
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
        if (m_kept.size() != before) {
            m_version.fetch_add(1);
            rewrite_journal();
        }
    }
    m_wake.notify_all();
    if (refused.empty() && m_failing) {
        m_failing = false;
        log_line("kept dashboard changes are stored");
    }
    for (auto const& line : refused)
        note_failure(line);
    if (!stored.empty() && m_after_store)
        m_after_store();
}

bool KeptChanges::is_kept(std::uint64_t id) const
{
    return std::ranges::any_of(m_kept, [id](Kept const& kept) { return kept.id == id; });
}

Result<std::int64_t> KeptChanges::last_seq(std::string const& page)
{
    if (auto seen = m_pages.find(page); seen != m_pages.end()) {
        seen->second.touched = ++m_page_clock;
        return seen->second.seq;
    }
    // Forgotten by memory, or never seen: the database holds the number of every page whose
    // number memory let go of.
    auto entry = TRY(store::kv_get_readable(m_reads, CHANGE_PAGES_NAMESPACE, page));
    std::int64_t stored = 0;
    if (entry) {
        if (auto number = json_written_integer(*entry))
            stored = *number;
    }
    forget_pages();
    m_pages.emplace(page, PageSeen { stored, stored, ++m_page_clock });
    return stored;
}

void KeptChanges::forget_pages() noexcept
{
    while (m_pages.size() > REMEMBERED_PAGES + m_unstored_pages) {
        auto oldest = m_pages.end();
        for (auto page = m_pages.begin(); page != m_pages.end(); ++page) {
            if (page->second.seq > page->second.stored_seq)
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

Result<ChangeTaken> KeptChanges::take(StateChange change)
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

    std::unique_lock lock(m_mutex);
    if (change.seq <= TRY(last_seq(change.page)))
        return fail_message(APP_STATE_SUPERSEDED, AppError::Reason::Superseded);
    auto& seen = m_pages.at(change.page);
    bool const newly_unstored = seen.seq <= seen.stored_seq;
    auto const added = cost + (newly_unstored ? page_cost(change.page) : 0);
    if (m_kept_cost + added > MAX_KEPT_CHANGE_BYTES)
        return fail_message(CHANGES_KEPT_FULL, AppError::Reason::NoRoom);
    // A cheap bound of the document the change would make: what is stored, with the texts of
    // the session's kept patches and of this one added.
    std::uint64_t document = TRY(stored_app_state_size(m_reads, m_data_dir, change.session)) + patch->size();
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
    // Answered as soon as a try that began after the change was taken has ended: stored, or
    // kept once that try failed (the next one comes after a pause).
    auto const tries_before = m_tries_started;
    m_wake.wait_for(
        lock, m_timing.answer_within, [&] { return !is_kept(id) || !m_running || m_tries_ended > tries_before; });
    return is_kept(id) ? ChangeTaken::Kept : ChangeTaken::Stored;
}

Result<Json> KeptChanges::read(std::string const& session, std::function<Result<Json>()> const& load)
{
    std::vector<std::shared_ptr<std::string const>> patches;
    Json document;
    {
        // Held across the load, so that changes stored meanwhile are still in the list: applied
        // again over a document that holds them already, they leave it as it is.
        std::lock_guard lock(m_mutex);
        document = TRY(load());
        for (auto const& kept : m_kept) {
            if (kept.session == session)
                patches.push_back(kept.patch);
        }
    }
    for (auto const& patch : patches)
        document = apply_patch_text(std::move(document), *patch);
    return document;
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
    auto none_kept = m_wake.wait_for(lock, limit, [&] { return m_kept.empty() || !m_running; });
    m_draining = false;
    return none_kept && m_kept.empty();
}

}
