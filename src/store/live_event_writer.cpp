#include "store/live_event_writer.hpp"

#include "common/process_stop.hpp"
#include "store/detail/kv_rows.hpp"
#include "store/detail/live_event_rows.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace vanto::store {

namespace {

constexpr char const* SAVEPOINT = "SAVEPOINT live_event";
constexpr char const* RELEASE = "RELEASE live_event";
constexpr char const* ROLLBACK_TO = "ROLLBACK TO live_event";
// Writes nothing, but as a write it takes the file's write lock.
constexpr char const* TAKE_WRITE_LOCK = "DELETE FROM live_events WHERE 0";

constexpr auto FIRST_PAUSE = std::chrono::milliseconds(10);
constexpr auto LONGEST_PAUSE = std::chrono::seconds(1);
// While the program stops, a batch that keeps failing is given up after this many tries
// instead of holding the exit for ever.
constexpr int TRIES_WHILE_STOPPING = 3;

Result<void> run_cached(Database& database, char const* sql)
{
    auto statement = TRY(database.cached(sql));
    return statement->run();
}

Result<void> empty_log(StoreRef store)
{
    auto database = TRY(store.db.lock());
    return database->empty_log();
}

}

struct LiveEventWriter::Batch {
    struct Entry {
        EntryKey key;
        ByteString sealed;
        std::string kept_line;
        std::function<void()> landed;
        // Written in the latest try, whose commit then carries it.
        bool written = false;
    };

    std::vector<detail::LiveEventRow> rows;
    // The ticket of each row.
    std::vector<Ticket> row_tickets;
    // Tickets whose events will not be stored: not sealed, or their session was cleared.
    std::set<Ticket> given_up;
    // Tickets whose rows failed in the latest try.
    std::set<Ticket> failed_rows;
    // Events taken out of the queue for this batch, also those that could not be sealed.
    std::size_t taken = 0;
    // Lines for the log, written once the database lock is released.
    std::vector<std::string> log_lines;
    // The database file, when the latest try found it removed or replaced.
    std::filesystem::path moved_file;
    // Entries written after the rows, in the same transaction.
    std::vector<Entry> entries;
};

LiveEventWriter::LiveEventWriter(StoreRef store)
    : m_store(store)
    , m_thread([this](std::stop_token const& stop) { run(stop); })
{
}

LiveEventWriter::~LiveEventWriter()
{
    // The thread commits what still waits once it sees the stop, then ends.
    m_thread.request_stop();
    m_thread.join();
}

LiveEventWriter::Ticket LiveEventWriter::hand_over(PendingLiveEvent event) { return enqueue(std::move(event), false); }

LiveEventWriter::Ticket LiveEventWriter::hand_over_awaited(PendingLiveEvent event)
{
    return enqueue(std::move(event), true);
}

LiveEventWriter::Ticket LiveEventWriter::enqueue(PendingLiveEvent event, bool awaited)
{
    Ticket ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        m_handed_over += 1;
        ticket = m_handed_over;
        if (m_clearing.contains(event.live_session_id)) {
            if (awaited)
                m_awaited.emplace(ticket, Outcome::GivenUp);
            m_finished += 1;
            m_progress.notify_all();
            return ticket;
        }
        if (awaited)
            m_awaited.emplace(ticket, std::nullopt);
        m_unstored[event.live_session_id][event.event_type] += 1;
        m_queue.push_back(Waiting { ticket, std::move(event) });
    }
    m_wake.notify_one();
    return ticket;
}

LiveEventWriter::Outcome LiveEventWriter::wait_stored(Ticket ticket, std::chrono::milliseconds time_limit)
{
    std::unique_lock lock(m_mutex);
    auto settled = m_progress.wait_for(lock, time_limit, [&] {
        auto found = m_awaited.find(ticket);
        return found == m_awaited.end() || found->second.has_value();
    });
    auto found = m_awaited.find(ticket);
    // A ticket that was not handed over to be awaited has no outcome to tell.
    if (found == m_awaited.end())
        return Outcome::GivenUp;
    auto outcome = settled ? *found->second : Outcome::TimedOut;
    m_awaited.erase(found);
    return outcome;
}

void LiveEventWriter::settle_awaited(Ticket first, Ticket last, std::set<Ticket> const& given_up)
{
    for (auto it = m_awaited.lower_bound(first); it != m_awaited.end() && it->first <= last; ++it) {
        if (!it->second)
            it->second = given_up.contains(it->first) ? Outcome::GivenUp : Outcome::Stored;
    }
}

LiveEventWriter::Ticket LiveEventWriter::finished_through() const
{
    if (m_writing_from != 0)
        return m_writing_from - 1;
    if (!m_queue.empty())
        return m_queue.front().ticket - 1;
    return m_handed_over;
}

Result<void> LiveEventWriter::wait_finished(Ticket ticket, std::chrono::milliseconds time_limit)
{
    std::unique_lock lock(m_mutex);
    if (!m_progress.wait_for(lock, time_limit, [&] { return finished_through() >= ticket; }))
        return fail_message(fmt::format("live event {} is still waiting to be stored.", ticket));
    return {};
}

Result<void> LiveEventWriter::flush(std::chrono::milliseconds time_limit)
{
    std::unique_lock lock(m_mutex);
    auto const last = m_handed_over;
    auto const done = [&] { return finished_through() >= last && m_entries.empty() && !m_writing_entries; };
    if (m_progress.wait_for(lock, time_limit, done))
        return {};
    if (m_handed_over == m_finished)
        return fail_message("an entry beside the live events is still waiting to be stored.");
    return fail_message(fmt::format("{} live events are still waiting to be stored.", m_handed_over - m_finished));
}

void LiveEventWriter::hand_over_entry(PendingEntry entry)
{
    {
        std::lock_guard lock(m_mutex);
        EntryKey key { entry.name_space, entry.key };
        m_entries.insert_or_assign(std::move(key), std::move(entry));
    }
    m_wake.notify_one();
}

void LiveEventWriter::discard_entry(std::string_view name_space, std::string_view key)
{
    std::lock_guard lock(m_mutex);
    EntryKey entry_key { std::string(name_space), std::string(key) };
    m_entries.erase(entry_key);
    if (m_writing_entries)
        m_entries_discarded_in_flight.insert(std::move(entry_key));
}

void LiveEventWriter::discard_session(std::string_view live_session_id)
{
    std::lock_guard lock(m_mutex);
    auto removed = std::erase_if(m_queue, [&](Waiting const& waiting) {
        if (waiting.event.live_session_id != live_session_id)
            return false;
        if (auto awaited = m_awaited.find(waiting.ticket); awaited != m_awaited.end())
            awaited->second = Outcome::GivenUp;
        return true;
    });
    m_finished += removed;
    m_discarded_in_flight.emplace(live_session_id);
    if (auto session = m_unstored.find(live_session_id); session != m_unstored.end())
        m_unstored.erase(session);
    if (removed > 0)
        m_progress.notify_all();
}

LiveEventWriter::SessionClear LiveEventWriter::prepare_clear(std::string_view live_session_id)
{
    SessionClear::Sessions one;
    one.emplace(live_session_id);
    return SessionClear(*this, one.extract(one.begin()));
}

LiveEventWriter::SessionClear::SessionClear(LiveEventWriter& writer, Sessions::node_type session)
    : m_writer(&writer)
    , m_session(std::move(session))
{
}

LiveEventWriter::SessionClear::SessionClear(SessionClear&& other) noexcept
    : m_writer(other.m_writer)
    , m_session(std::move(other.m_session))
    , m_under_way(std::exchange(other.m_under_way, std::nullopt))
{
}

void LiveEventWriter::SessionClear::begin() noexcept
{
    if (m_under_way || m_session.empty())
        return;
    std::lock_guard lock(m_writer->m_mutex);
    // A node goes back into the set without an allocation.
    m_under_way = m_writer->m_clearing.insert(std::move(m_session));
}

void LiveEventWriter::SessionClear::end() noexcept
{
    if (!m_under_way)
        return;
    std::lock_guard lock(m_writer->m_mutex);
    m_session = m_writer->m_clearing.extract(*std::exchange(m_under_way, std::nullopt));
}

std::size_t LiveEventWriter::waiting() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(m_handed_over - m_finished);
}

std::map<std::string, std::int64_t> LiveEventWriter::unstored_totals(std::string_view live_session_id) const
{
    std::lock_guard lock(m_mutex);
    auto session = m_unstored.find(live_session_id);
    return session == m_unstored.end() ? std::map<std::string, std::int64_t> {} : session->second;
}

void LiveEventWriter::count_stored(Batch const& batch)
{
    std::lock_guard lock(m_mutex);
    for (std::size_t index = 0; index < batch.rows.size(); ++index) {
        if (batch.failed_rows.contains(batch.row_tickets[index]))
            continue;
        auto const& row = batch.rows[index];
        auto session = m_unstored.find(row.live_session_id);
        if (session == m_unstored.end())
            continue;
        auto type = session->second.find(row.event_type);
        if (type == session->second.end())
            continue;
        if (--type->second <= 0)
            session->second.erase(type);
        if (session->second.empty())
            m_unstored.erase(session);
    }
}

bool LiveEventWriter::make_room(std::stop_token const& stop)
{
    // A checkpoint under way on another connection (the copy beside, a backup tool) refuses
    // this one at once, without the busy handler: it is waited for like any other holder of
    // the file, with the database lock let go between the tries.
    auto const until = std::chrono::steady_clock::now() + BUSY_WAIT;
    bool told = false;
    while (true) {
        auto emptied = empty_log(m_store);
        if (emptied) {
            m_store.log_line(
                "live events: the write-ahead log was copied into the database file and emptied to make room");
            return true;
        }
        bool const busy = emptied.error().is(AppError::Reason::Busy);
        if (!busy || stop.stop_requested() || process_stop_requested() || std::chrono::steady_clock::now() >= until) {
            m_store.log_line(fmt::format("live events: the write-ahead log could not be copied into the database "
                                         "file to make room: {}",
                emptied.error().text()));
            return false;
        }
        if (!std::exchange(told, true))
            m_store.log_line("live events: making room waits for the checkpoint under way on another connection");
        std::this_thread::sleep_for(BUSY_STEP);
    }
}

// The thread's body: its end would end the program, so running out of memory while a batch
// is taken or built starts again with what still waits, after a pause. What the failed batch
// had taken is not stored, and a caller waiting on it hears so when its wait runs out.
void LiveEventWriter::run(std::stop_token const& stop)
{
    for (;;) {
        try {
            write_batches(stop);
            return;
        } catch (std::bad_alloc const&) {
            {
                std::lock_guard lock(m_mutex);
                m_writing_from = 0;
                m_writing_entries = false;
            }
            std::this_thread::sleep_for(FIRST_PAUSE);
        }
    }
}

void LiveEventWriter::write_batches(std::stop_token const& stop)
{
    // Set when a commit found no room, or found the database file moved, until a commit stores
    // rows again, which the log then tells. They only decide what is logged: room is made
    // whenever a commit finds none, whatever earlier batches met, and a batch that stored
    // nothing (all its awaited events given up, or all its rows cleared) changes neither.
    bool short_of_room = false;
    bool file_moved = false;
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, stop, [&] { return !m_queue.empty() || !m_entries.empty(); });
        if (m_queue.empty() && m_entries.empty())
            return;

        std::vector<Waiting> taken;
        auto count = std::min(m_queue.size(), BATCH_LIMIT);
        taken.reserve(count);
        Ticket last_ticket = 0;
        if (count > 0) {
            m_writing_from = m_queue.front().ticket;
            for (std::size_t i = 0; i < count; ++i) {
                taken.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            last_ticket = taken.back().ticket;
        }
        std::vector<PendingEntry> entries;
        entries.reserve(m_entries.size());
        for (auto& [key, entry] : m_entries)
            entries.push_back(std::move(entry));
        m_entries.clear();
        m_writing_entries = !entries.empty();
        // A clear or a discard from here on concerns this batch; earlier ones emptied the
        // queue and the entries already.
        m_discarded_in_flight.clear();
        m_entries_discarded_in_flight.clear();
        lock.unlock();

        Batch batch;
        batch.taken = count;
        // Building the batch reads what was taken and only adds to the batch, so running out of
        // memory part way goes on from where it stopped after a pause: the thread, whose end
        // would end the program, never lets the failure out, and no event is lost to it.
        static Json const no_payload;
        std::size_t next_row = 0;
        std::size_t next_entry = 0;
        for (int tries = 1;; ++tries) {
            try {
                batch.rows.reserve(count);
                batch.row_tickets.reserve(count);
                batch.entries.reserve(entries.size());
                for (; next_row < taken.size(); ++next_row) {
                    auto const& [ticket, event] = taken[next_row];
                    auto row = detail::make_live_event_row(m_store.cipher, event.live_session_id, event.seq,
                        event.event_type, event.payload ? *event.payload : no_payload, event.handed_over_ms,
                        event.payload_text.get());
                    if (row) {
                        batch.rows.push_back(std::move(*row));
                        batch.row_tickets.push_back(ticket);
                        continue;
                    }
                    batch.given_up.insert(ticket);
                    m_store.log_line(
                        fmt::format("live event {} of session {:?} could not be sealed and was not stored: {}",
                            event.seq, event.live_session_id, row.error().text()));
                }
                for (; next_entry < entries.size(); ++next_entry) {
                    auto& entry = entries[next_entry];
                    auto sealed = encrypt_payload(m_store.cipher, entry.value);
                    if (!sealed) {
                        m_store.log_line(fmt::format("{}/{} could not be sealed and was not stored: {}",
                            entry.name_space, entry.key, sealed.error().text()));
                        continue;
                    }
                    batch.entries.push_back(Batch::Entry { { std::move(entry.name_space), std::move(entry.key) },
                        std::move(*sealed), std::move(entry.kept_line), std::move(entry.landed) });
                }
                break;
            } catch (std::bad_alloc const&) {
                if (stop.stop_requested() && tries >= TRIES_WHILE_STOPPING)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(FIRST_PAUSE));
            }
        }
        taken.clear();
        entries.clear();

        auto pause = std::chrono::milliseconds(FIRST_PAUSE);
        // Whether the log was emptied right before the latest try: nothing but that try could
        // have filled it since.
        bool log_emptied = false;
        for (int tries = 1;; ++tries) {
            auto committed = commit(batch);
            for (auto const& line : batch.log_lines)
                m_store.log_line(line);
            batch.log_lines.clear();
            if (committed) {
                if ((short_of_room || file_moved) && !batch.rows.empty()) {
                    short_of_room = false;
                    file_moved = false;
                    m_store.log_line(
                        fmt::format("live events are stored again: {} events committed", batch.rows.size()));
                }
                for (auto const& entry : batch.entries) {
                    if (entry.written && entry.landed)
                        entry.landed();
                }
                break;
            }
            // The file the connection has open is gone from its path: nothing written to it
            // would be found again, so no event of the batch is kept for another try, and the
            // callers waiting on theirs hear why at once.
            if (committed.error().is(AppError::Reason::FileMoved)) {
                if (!std::exchange(file_moved, true))
                    m_store.log_line(fmt::format("live events: {}", committed.error().text()));
                give_up_all(batch, batch.moved_file);
                break;
            }
            // A write that found no room (a full disk, the file size limit) first empties the
            // write-ahead log into the database file, which is what meets a file size limit
            // first, and tries again at once; unless the log was emptied right before this
            // try, since then it holds nothing more to copy.
            bool const no_room = committed.error().is(AppError::Reason::NoRoom);
            short_of_room = short_of_room || no_room;
            bool const emptied_before = std::exchange(log_emptied, false);
            if (no_room && !emptied_before && make_room(stop)) {
                log_emptied = true;
                continue;
            }
            // Still no room: it seldom comes on the next try, so a caller waiting on its event
            // hears at once that it is not stored. Its event leaves the batch, so that no later
            // try stores it behind that answer. Events nobody waits on are kept for another try
            // as after any other failure.
            if (no_room) {
                if (auto given_up = give_up_awaited(batch); given_up > 0) {
                    m_store.log_line(fmt::format("live events found no room, {} awaited events were not stored: {}",
                        given_up, committed.error().text()));
                }
            } else if (process_stop_requested()) {
                // The program is ending and will not wait for the database to take writes
                // again: callers waiting on their events hear now that they are not stored.
                if (auto given_up = give_up_awaited(batch); given_up > 0) {
                    m_store.log_line(fmt::format("live events failed while the program ends, {} awaited events were "
                                                 "not stored: {}",
                        given_up, committed.error().text()));
                }
            }
            if ((no_room || process_stop_requested()) && batch.rows.empty())
                break;
            m_store.log_line(fmt::format("live events commit failed, {} events kept for another try: {}",
                batch.rows.size(), committed.error().text()));
            lock.lock();
            if (stop.stop_requested() && tries >= TRIES_WHILE_STOPPING) {
                lock.unlock();
                m_store.log_line(
                    fmt::format("live events given up at exit: {} events were not stored", batch.rows.size()));
                batch.given_up.insert(batch.row_tickets.begin(), batch.row_tickets.end());
                lock.lock();
                break;
            }
            m_wake.wait_for(lock, stop, pause, [] { return false; });
            lock.unlock();
            pause = std::min<std::chrono::milliseconds>(pause * 2, LONGEST_PAUSE);
        }

        if (!lock.owns_lock())
            lock.lock();
        batch.given_up.merge(batch.failed_rows);
        settle_awaited(m_writing_from, last_ticket, batch.given_up);
        m_finished += batch.taken;
        m_writing_from = 0;
        m_writing_entries = false;
        m_progress.notify_all();
    }
}

void LiveEventWriter::give_up_all(Batch& batch, std::filesystem::path const& moved_file)
{
    std::lock_guard lock(m_mutex);
    m_moved_file = moved_file;
    for (auto const ticket : batch.row_tickets) {
        batch.given_up.insert(ticket);
        if (auto awaited = m_awaited.find(ticket); awaited != m_awaited.end() && !awaited->second)
            awaited->second = Outcome::FileMoved;
    }
    batch.rows.clear();
    batch.row_tickets.clear();
    batch.entries.clear();
}

std::filesystem::path LiveEventWriter::moved_file() const
{
    std::lock_guard lock(m_mutex);
    return m_moved_file;
}

std::size_t LiveEventWriter::give_up_awaited(Batch& batch)
{
    std::lock_guard lock(m_mutex);
    std::size_t kept = 0;
    for (std::size_t index = 0; index < batch.rows.size(); ++index) {
        auto const ticket = batch.row_tickets[index];
        // A waiter that ran out of time was told its event is not stored yet; its event stays.
        if (auto awaited = m_awaited.find(ticket); awaited != m_awaited.end() && !awaited->second) {
            awaited->second = Outcome::GivenUp;
            batch.given_up.insert(ticket);
            continue;
        }
        batch.rows[kept] = std::move(batch.rows[index]);
        batch.row_tickets[kept] = ticket;
        ++kept;
    }
    auto const given_up = batch.rows.size() - kept;
    batch.rows.resize(kept);
    batch.row_tickets.resize(kept);
    if (given_up > 0)
        m_progress.notify_all();
    return given_up;
}

Result<void> LiveEventWriter::commit(Batch& batch)
{
    batch.failed_rows.clear();
    auto database = TRY(m_store.db.lock());
    {
        std::lock_guard lock(m_mutex);
        if (!m_discarded_in_flight.empty()) {
            std::size_t kept = 0;
            for (std::size_t index = 0; index < batch.rows.size(); ++index) {
                if (m_discarded_in_flight.contains(batch.rows[index].live_session_id)) {
                    batch.given_up.insert(batch.row_tickets[index]);
                    continue;
                }
                batch.rows[kept] = std::move(batch.rows[index]);
                batch.row_tickets[kept] = batch.row_tickets[index];
                ++kept;
            }
            batch.rows.resize(kept);
            batch.row_tickets.resize(kept);
        }
        std::erase_if(batch.entries,
            [&](Batch::Entry const& entry) { return m_entries_discarded_in_flight.contains(entry.key); });
    }
    if (batch.rows.empty() && batch.entries.empty())
        return {};

    auto transaction = TRY(database->begin_transaction());
    // The write lock for the whole batch, before its first row: a file that another program
    // holds past the busy wait then fails the batch, which is kept and tried again whole,
    // instead of failing the first row, which would be given up as a row the file refused.
    TRY(run_cached(*database, TAKE_WRITE_LOCK));
    bool prune = false;
    for (std::size_t index = 0; index < batch.rows.size(); ++index) {
        auto const& row = batch.rows[index];
        TRY(run_cached(*database, SAVEPOINT));
        auto row_id = detail::write_live_event_row(*database, row);
        if (!row_id) {
            // Some failures (a full disk, an I/O error) end the whole transaction; then the
            // batch is tried again as a whole.
            if (!database->in_transaction())
                return fail(row_id.error());
            TRY(run_cached(*database, ROLLBACK_TO));
            TRY(run_cached(*database, RELEASE));
            batch.log_lines.push_back(fmt::format("live event {} of session {:?} was not stored: {}", row.seq,
                row.live_session_id, row_id.error().text()));
            batch.failed_rows.insert(batch.row_tickets[index]);
            continue;
        }
        TRY(run_cached(*database, RELEASE));
        prune = prune || detail::prune_due(row.seq, *row_id);
    }
    for (auto& entry : batch.entries)
        entry.written = false;
    for (auto& entry : batch.entries) {
        auto const& [name_space, key] = entry.key;
        TRY(run_cached(*database, SAVEPOINT));
        auto stored = detail::put_sealed_unless_unreadable(
            *database, m_store.cipher, name_space, key, entry.sealed, m_store.clock.unix_ms());
        if (!stored) {
            if (!database->in_transaction())
                return fail(stored.error());
            TRY(run_cached(*database, ROLLBACK_TO));
            TRY(run_cached(*database, RELEASE));
            batch.log_lines.push_back(
                fmt::format("{}/{} was not stored beside the live events: {}", name_space, key, stored.error().text()));
            continue;
        }
        TRY(run_cached(*database, RELEASE));
        entry.written = true;
        if (!*stored && !entry.kept_line.empty())
            batch.log_lines.push_back(entry.kept_line);
    }
    if (auto committed = transaction.commit(); !committed) {
        if (committed.error().is(AppError::Reason::FileMoved))
            batch.moved_file = database->file();
        return committed;
    }
    // Before the database lock is let go, which moves the polls' version on: a poll that reads
    // the new version counts these events once, as stored.
    count_stored(batch);
    if (prune) {
        if (auto pruned = prune_live_events(*database); !pruned)
            batch.log_lines.push_back(fmt::format("live event prune failed: {}", pruned.error().text()));
    }
    return {};
}

}
