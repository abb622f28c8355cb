#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vanto::store {

// One live event waiting for its row. The payload is shared with the caller, who keeps using
// it after handing it over (pages, detection), so handing over copies nothing.
struct PendingLiveEvent {
    std::string live_session_id;
    std::int64_t seq = 0;
    std::string event_type;
    std::shared_ptr<Json const> payload;
    // Stands in for a missing "receivedAt": the time the event was handed over.
    std::int64_t handed_over_ms = 0;
    // The payload already written as compact JSON, when the caller has it: sealed as it is
    // instead of written again.
    std::shared_ptr<std::string const> payload_text;
};

// An entry of the key-value store that the program writes on its own beside the live events
// (the record of the session they are stored under), so that it lands with them in their
// transaction and waits for the file only where they do. Stored as kv_put_unless_unreadable
// stores: an entry that no longer opens is kept as it is, and `kept_line` is logged.
struct PendingEntry {
    std::string name_space;
    std::string key;
    Json value;
    std::string kept_line;
    // Called on the writer's thread, with no lock of the writer held, once the batch holding
    // the entry committed with it (stored, or kept as it was). Never for an entry that was
    // dropped: replaced by a newer one, discarded, refused, or given up with its batch.
    std::function<void()> landed;
};

// Group commit for the live events of a busy room. Callers hand events over and go on at
// once; one thread commits every waiting event (up to 500) in one transaction, each event
// in its own savepoint, so that an event's row and its total land together and an event
// that fails rolls back alone. A batch closes as soon as no further event waits, so a quiet
// room still commits each event right away. A crash loses at most the open batch, never half
// an event. A write that found no room first empties the write-ahead log into the database
// file and tries again at once (waiting for a checkpoint under way on another connection), and
// the log says when events are stored again. A failed commit is logged and the same batch tried
// again after a pause, less the awaited events when the write still found no room or the
// program is ending: those are given up at once. Once the database file is found removed or
// replaced, every event of a batch is given up at once and the log says so once.
//
// Entries handed over beside the events ride in the next batch; a newer one for the same key
// replaces one still waiting, and none keeps a caller waiting on the file.
//
// A caller that must not answer before its event is on disk (a test event the streamer was
// told is stored) keeps the ticket of its hand-over and waits for it; its event still rides in
// the shared batch, so concurrent waiters cost one commit, not one each.
class LiveEventWriter {
public:
    static constexpr std::size_t BATCH_LIMIT = 500;

    // The place of one handed-over event in the writer's order, counted from 1.
    using Ticket = std::uint64_t;

    // The store must outlive the writer.
    explicit LiveEventWriter(StoreRef store);
    // Commits what waits, then stops the thread.
    ~LiveEventWriter();
    LiveEventWriter(LiveEventWriter const&) = delete;
    LiveEventWriter& operator=(LiveEventWriter const&) = delete;

    Ticket hand_over(PendingLiveEvent event);

    // Waits until the event of `ticket` is finished: committed, or given up (it could not be
    // sealed, its row failed and was logged, its session was cleared first, or the program
    // stopped while commits kept failing). It does not say which; wait_stored does. Answers
    // an error when the time runs out first, as it does while commits keep failing.
    Result<void> wait_finished(Ticket ticket, std::chrono::milliseconds time_limit);

    // A hand-over whose outcome the writer keeps until wait_stored collects it, for a caller
    // that tells someone the event is stored. Every such ticket must be waited for once.
    Ticket hand_over_awaited(PendingLiveEvent event);
    // FileMoved: given up because the database file was removed or replaced (moved_file).
    enum class Outcome { Stored, GivenUp, FileMoved, TimedOut };
    // Waits until the event of a ticket from hand_over_awaited is stored or given up, or the
    // time runs out (the writer then forgets the ticket, and the event may still be stored).
    // An event given up is never stored afterwards; a commit that found no room (a full disk,
    // the file size limit) gives up the awaited events of its batch at once.
    Outcome wait_stored(Ticket ticket, std::chrono::milliseconds time_limit);

    // The database file as last found removed or replaced; empty while it never was.
    std::filesystem::path moved_file() const;

    // Stores the entry with the next batch, in place of one for the same key still waiting.
    void hand_over_entry(PendingEntry entry);
    // Drops the entry for this key that waits or is in the batch being written, for a caller
    // about to write the key itself: the entry then never lands after that write.
    void discard_entry(std::string_view name_space, std::string_view key);

    // Waits until every event and entry handed over before the call is committed (or given up
    // as a failing one). Answers an error when the time runs out first, as it does while
    // commits keep failing.
    Result<void> flush(std::chrono::milliseconds time_limit = std::chrono::seconds(10));

    // Drops the session's events that were handed over but are not committed yet, including
    // those of a batch being written. The caller holds the database lock, so no batch can
    // commit between its own deletion of the session's rows and this call.
    void discard_session(std::string_view live_session_id);

    // A clear of one session under way between the deletion of its rows and the moment its
    // lists start over, which happen under different locks: an event of the session handed
    // over in between was numbered before the lists start over, and is dropped at once, as
    // discard_session drops those that waited, never stored to repeat a later seq. Made before
    // the deletion (which is all that allocates), begun with the database lock held once the
    // deletion committed, and ended when the lists start over (or when it goes). Clears of one
    // session may overlap; the session's events are dropped until the last of them ends.
    class SessionClear {
    public:
        SessionClear(SessionClear&& other) noexcept;
        SessionClear(SessionClear const&) = delete;
        SessionClear& operator=(SessionClear const&) = delete;
        SessionClear& operator=(SessionClear&&) = delete;
        ~SessionClear() { end(); }

        void begin() noexcept;
        void end() noexcept;
        bool under_way() const { return m_under_way.has_value(); }

    private:
        friend class LiveEventWriter;
        using Sessions = std::multiset<std::string, std::less<>>;
        SessionClear(LiveEventWriter& writer, Sessions::node_type session);

        LiveEventWriter* m_writer;
        // The session's entry, held here while the clear is not under way.
        Sessions::node_type m_session;
        std::optional<Sessions::iterator> m_under_way;
    };
    SessionClear prepare_clear(std::string_view live_session_id);

    // Events handed over and not yet committed or dropped.
    std::size_t waiting() const;

    // Per event type, the session's events handed over and not stored: waiting, being
    // written, or given up. They are on the in-memory feed all the same, so the counters
    // the pages show beside that feed add them to the stored totals. A clear of the session
    // forgets them with its events.
    std::map<std::string, std::int64_t> unstored_totals(std::string_view live_session_id) const;

private:
    struct Batch;
    struct Waiting {
        Ticket ticket = 0;
        PendingLiveEvent event;
    };
    using EntryKey = std::pair<std::string, std::string>;
    Ticket enqueue(PendingLiveEvent event, bool awaited);
    void run(std::stop_token const& stop);
    void write_batches(std::stop_token const& stop);
    Result<void> commit(Batch& batch);
    // After a commit found no room: copies the write-ahead log into the database file and
    // empties it, so that the next commits have the room the log held. Logs what it did and
    // answers whether it did.
    bool make_room(std::stop_token const& stop);
    // Takes the events whose callers still wait out of the batch and settles them as given up;
    // answers how many.
    std::size_t give_up_awaited(Batch& batch);
    // The batch's rows that were just committed leave m_unstored.
    void count_stored(Batch const& batch);
    // Gives up every event of the batch, the awaited ones as FileMoved.
    void give_up_all(Batch& batch, std::filesystem::path const& moved_file);
    // Settles the kept outcomes of tickets first to last; those in `given_up` were not stored.
    // Needs m_mutex.
    void settle_awaited(Ticket first, Ticket last, std::set<Ticket> const& given_up);
    // Every ticket up to this one is finished. Batches leave the queue from its front, so the
    // first ticket still waiting or being written bounds what is done. Needs m_mutex.
    Ticket finished_through() const;

    StoreRef m_store;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable m_progress;
    std::deque<Waiting> m_queue;
    // The first ticket of the batch being written; 0 while none is.
    Ticket m_writing_from = 0;
    // Sessions cleared while the batch being written was out of the queue.
    std::set<std::string, std::less<>> m_discarded_in_flight;
    // Sessions whose clear is under way (SessionClear), once for each clear.
    SessionClear::Sessions m_clearing;
    // Entries waiting for the next batch, and whether the batch being written holds any.
    std::map<EntryKey, PendingEntry> m_entries;
    bool m_writing_entries = false;
    // Entries discarded while the batch being written was out of the queue.
    std::set<EntryKey> m_entries_discarded_in_flight;
    // Outcomes of awaited tickets, from hand-over until collected; empty while unsettled.
    std::map<Ticket, std::optional<Outcome>> m_awaited;
    // unstored_totals per session; a type whose count falls to 0 is removed.
    std::map<std::string, std::map<std::string, std::int64_t>, std::less<>> m_unstored;
    std::filesystem::path m_moved_file;
    std::uint64_t m_handed_over = 0;
    std::uint64_t m_finished = 0;
    // Last, so that it is joined before the members it uses go.
    std::jthread m_thread;
};

}
