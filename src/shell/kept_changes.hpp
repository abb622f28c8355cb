#pragma once

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

namespace vanto {

// The journal of the changes taken and not yet stored, in the data folder: one JSON line per
// change, {"sid":…,"page":…,"seq":…,"patch":…}.
inline constexpr char const* STATE_JOURNAL_FILE = "state-journal";
// The largest change a page may send; the one a leaving page sends stays far below it.
inline constexpr std::size_t MAX_STATE_CHANGE_BYTES = 1024 * 1024;
// What the kept changes may add up to while the database stays held: thousands of the small
// changes a page sends as the streamer types. Beyond it a change is refused, not taken.
inline constexpr std::size_t MAX_KEPT_CHANGE_BYTES = 16 * 1024 * 1024;
// How many pages' last sequence numbers are remembered; a page load is one page.
inline constexpr std::size_t REMEMBERED_PAGES = 256;
// The largest sequence number a page may give (2^53 - 1, the largest integer its numbers hold).
inline constexpr std::int64_t MAX_CHANGE_SEQ = 9'007'199'254'740'991;

// The error codes of a change that was not taken.
inline constexpr char const* CHANGE_INVALID_PAGE = "invalid-page";
inline constexpr char const* CHANGE_INVALID_SEQ = "invalid-seq";
inline constexpr char const* CHANGE_INVALID_PATCH = "invalid-patch";
inline constexpr char const* CHANGE_TOO_LARGE = "patch-too-large";
inline constexpr char const* CHANGES_KEPT_FULL = "too-many-kept-changes";
inline constexpr char const* STATE_JOURNAL_UNWRITABLE = "state-journal-unwritable";

// One page's change of a session's dashboard document: a merge patch (common/merge_patch.hpp)
// and the page's own growing number for it.
struct StateChange {
    std::string session;
    std::string page;
    std::int64_t seq = 0;
    Json patch;
};

// A change as a page sends it ({"page":…,"seq":…,"patch":…}) for the session; a member that
// is missing or out of its bounds is refused with AppError::Reason::Malformed.
Result<StateChange> read_state_change(std::string session, Json const& body);

enum class ChangeTaken { Stored, Kept };

struct KeptChangesTiming {
    // How long a page waits for its change to be stored before it hears that it is kept.
    std::chrono::milliseconds answer_within { 900 };
    // How often the kept changes are tried again while the database stays held.
    std::chrono::milliseconds retry_every { 1000 };
    // How long one try waits for another process to let go of the database.
    std::chrono::milliseconds busy_wait { 250 };
};

// The changes the pages handed over, kept until they are stored. A change is written to the
// journal and synced before it is answered, then stored by a thread of its own with every
// earlier kept change of its session, read, patched and written in one transaction. While the
// database is held by another process, the thread tries again every `retry_every` until the
// change is stored, whether or not a page is still there; the journal is emptied once nothing
// is kept. A start replays the journal an earlier run left before anything reads a document.
// Readers of a session's document see it with the session's kept changes applied.
class KeptChanges {
public:
    KeptChanges(store::StoreRef store, std::filesystem::path data_dir, KeptChangesTiming timing = {});
    ~KeptChanges();
    KeptChanges(KeptChanges const&) = delete;
    KeptChanges& operator=(KeptChanges const&) = delete;

    // Called after kept changes were stored, on the thread that stored them, with no lock held.
    void after_store(std::function<void()> callback);

    // Takes the changes the journal holds (a line that does not read is skipped and named in the
    // log), tries once to store them, and starts the thread that stores what stays kept.
    void start();
    // Ends the thread; what is kept stays in the journal. Changes taken afterwards are kept
    // and journaled without being tried.
    void stop();

    // Refuses a change whose page sent one with the same or a higher number (Reason::Superseded),
    // or one that is malformed (Reason::Malformed). Any other failure means the change was not
    // taken. Once the journal holds it, answers whether it was stored within `answer_within`.
    Result<ChangeTaken> take(StateChange change);

    // The session's document as `load` reads it, with its kept changes applied.
    Result<Json> read(std::string const& session, std::function<Result<Json>()> const& load);
    // Stores a whole document through `store`, after which the session's changes taken before it
    // are dropped: the document replaces what they changed.
    Result<Json> replace(std::string const& session, std::function<Result<Json>()> const& store);

    std::size_t kept(std::string const& session) const;
    // The bytes of the session's kept changes, as the journal holds them: what a read applies.
    std::size_t kept_bytes(std::string const& session) const;
    std::size_t kept_total() const;
    // Moves whenever what the readers see may have changed without a write of the database.
    std::uint64_t changes() const { return m_changes.load(); }

    // Has the thread try without pause and waits up to `limit` for every kept change to be
    // stored; answers whether none is kept.
    bool wait_until_stored(std::chrono::milliseconds limit);

private:
    struct Kept {
        std::uint64_t id = 0;
        std::string session;
        Json patch;
        // As the journal holds it.
        std::string line;
    };
    struct PageSeen {
        std::int64_t seq = 0;
        std::uint64_t touched = 0;
    };

    void run();
    static void* run_thread(void* keeper);
    // Tries to store every kept change, then runs the after-store callback when any was stored.
    void store_kept();
    // Answers whether any kept change was stored.
    bool store_kept_batches();
    bool is_kept(std::uint64_t id) const;
    void remember_page(std::string const& page, std::int64_t seq);
    Result<void> append_to_journal(std::string const& line);
    // Writes the journal again with the changes still kept; called with m_mutex held.
    void rewrite_journal();
    void note_failure(AppError const& error);

    store::StoreRef m_store;
    std::filesystem::path const m_data_dir;
    std::filesystem::path const m_journal_path;
    KeptChangesTiming const m_timing;
    std::function<void()> m_after_store;

    // Held across each write of a session's document, so that a whole document and the kept
    // changes are stored one after the other; taken before m_mutex and the database lock.
    std::mutex m_store_mutex;
    // Failures of the store attempts in a row, logged once; under m_store_mutex.
    bool m_failing = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Kept> m_kept;
    std::size_t m_kept_bytes = 0;
    std::uint64_t m_last_id = 0;
    std::map<std::string, PageSeen> m_pages;
    std::uint64_t m_page_clock = 0;
    FileDescriptor m_journal;
    bool m_try_now = false;
    bool m_draining = false;
    bool m_running = false;
    std::atomic<std::uint64_t> m_changes { 0 };

    // Last, so that it ends before anything it uses goes. Started with a small stack: it needs
    // little, and the default's 8 MiB of address space would raise the lowest limit the
    // program starts under.
    std::optional<pthread_t> m_thread;
};

}
