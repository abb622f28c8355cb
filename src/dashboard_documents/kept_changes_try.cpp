#include "common/allocator_settings.hpp"
#include "common/merge_patch.hpp"
#include "common/scope_exit.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/detail/kept_patch_text.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

// The keeper's try: what is kept, stored in bounded steps on the keeper's thread, and memory
// brought up to what each step committed.
namespace vanto {

namespace {

// The pause between two steps of a try, in which a write waiting for the connection takes it.
constexpr auto STEP_PAUSE = std::chrono::milliseconds(1);

}

bool KeptChanges::stopping(std::stop_token const& stop) const
{
    if (stop.stop_requested())
        return true;
    std::lock_guard lock(m_mutex);
    return !m_running;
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
        // What a step that unwound after its commit stored is stored, and memory learns it by the
        // next try.
        std::lock_guard lock(m_mutex);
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
    // The pages whose entries are to be written: their numbers wait to be stored, or their
    // refusals changed since their entry was written.
    std::vector<std::string> pages;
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
    // The pages' entries stored with the changes.
    PageEntriesPut pages;
    // Why the session's document or older file does not read, when it does not, and its note.
    std::optional<std::string> unreadable;
    UnstorableNote unreadable_note;
    // The session's older document was imported, or its changes stored on it: its file goes.
    bool started_from_file = false;
    // The import a read asked for is done (or found nothing to do).
    bool import_done = false;
    // A shortage that passes kept the session from being stored now: it waits for the next try.
    bool waits_for_next_try = false;
    // Set inside the transaction that stores the session's document, until settled.
    std::optional<CommitMark> commit;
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
    for (auto& [page, seq] : m_pages.unstored())
        snapshot.pages.push_back(std::move(page));
    // Both in the pages' order.
    auto const unstored = static_cast<std::ptrdiff_t>(snapshot.pages.size());
    for (auto const& [page, mark] : m_entries_to_write) {
        if (!std::binary_search(snapshot.pages.begin(), snapshot.pages.begin() + unstored, page))
            snapshot.pages.push_back(page);
    }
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
            auto stored = store_page_entries(snapshot.pages);
            if (!stored) {
                m_database_held = store::kv_failed_while_held(stored.error());
                note_failure(stored.error().text());
                return false;
            }
            std::lock_guard lock(m_mutex);
            settle_page_entries(*stored);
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
            document = kept::apply_patch_text(std::move(document), *change->patch, note_dropped ? &records : nullptr);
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
        auto const pages = ready_notes(outcome, batch, pending);

        bool entry_changed = false;
        outcome.commit.emplace(*this, session);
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
            outcome.commit->set();
            return {};
        });
        if (!result)
            return fail(std::move(result).error());
        if (!entry_changed)
            return outcome;
    }
    // Whole documents kept landing: the changes stay kept for the next try.
    StepOutcome outcome;
    outcome.session = session;
    outcome.waits_for_next_try = true;
    return outcome;
}

std::vector<std::string> KeptChanges::ready_notes(
    StepOutcome& outcome, std::span<Kept const> batch, std::vector<Kept const*> const& pending)
{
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
        outcome.unreadable_note = unstorable_note(outcome.session, *outcome.unreadable);
    return pages;
}

Result<KeptChanges::StepOutcome> KeptChanges::import_session(std::string const& session)
{
    StepOutcome outcome;
    outcome.session = session;
    outcome.import_done = true;
    store::ShortBusyWait short_wait(m_timing.busy_wait);
    TRY(store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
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

Result<KeptChanges::PageEntriesPut> KeptChanges::store_page_entries(std::vector<std::string> const& pages)
{
    PageEntriesPut put;
    TRY(store::kv_transaction(m_store, [&](store::KvTransaction& changes) -> Result<void> {
        put = TRY(put_page_entries(changes, pages));
        return {};
    }));
    return put;
}

void KeptChanges::settle(StepOutcome& outcome)
{
    {
        std::lock_guard lock(m_mutex);
        if (outcome.commit && outcome.commit->settled())
            m_session_stores.note(outcome.session);
        // An import that took the file in is done once the file is gone, below.
        if (outcome.import_done && !outcome.waits_for_next_try && !outcome.started_from_file)
            m_imports.erase(outcome.session);
        // Counted with the store, so that no waiter sees it done before its file is gone.
        if (outcome.started_from_file)
            ++m_files_to_remove;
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
        settle_page_entries(outcome.pages);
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
        // Counted down however the removal ends, so that no waiter waits for it for good.
        ScopeExit removed([&] {
            std::lock_guard lock(m_mutex);
            m_imports.erase(outcome.session);
            --m_files_to_remove;
        });
        try {
            remove_legacy_state_file(m_data_dir, outcome.session);
        } catch (...) {
        }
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
    m_kept_cost = kept::cost_plus(m_kept_cost - kept.cost, m_notes.refuse(ready, note));
    if (auto waiting = m_waiting.find(kept.id); waiting != m_waiting.end())
        waiting->second = error;
}

}
