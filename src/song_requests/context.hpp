#pragma once

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/thread_group.hpp"
#include "song_requests/groq_endpoint.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vanto::song_requests {

// Chat events waiting for the AI classifier, oldest first.
using PendingAiComments = std::vector<Json>;

struct SongListMemory;

// The song-request list lives in the key-value store; this lock serialises the
// load–change–save sequences so that two of them never overwrite each other's change.
// The database lock is taken inside it, never the other way round.
struct SongList {
    // The list as last read or written under this lock, so that a change (a chat request in
    // a busy room) does not open and parse the whole stored list again. It is used only while
    // the stored bytes are exactly the ones it came from.
    std::shared_ptr<SongListMemory> memory;

    // A change that unwound may have left the memory half-updated: it is forgotten, and the
    // next load reads the stored list.
    bool recover_after_unwind()
    {
        memory.reset();
        return true;
    }
};

inline constexpr char const* SONG_LIST_LOCK_FAILED = "Song request list lock failed.";

// What the song requests need of the shared state: the store, the song-list lock, the queue
// of the AI pass and the classifier's address. `owner` keeps the referenced parts alive
// (the shared state); the worker threads hold the handle weakly, so that they end once the
// application is gone.
struct SongRequestApp {
    std::shared_ptr<void const> owner;
    store::StoreRef store;
    Guarded<SongList>& song_list;
    Guarded<PendingAiComments>& pending_ai_comments;
    GroqEndpoint groq;
    // The read connection beside the store's, for reads that must not wait behind a write
    // held up by another process; none: they read on `store`.
    Guarded<store::Database>* reads = nullptr;
    // The AI worker and the test trigger's delayed removals. Last, so that the handle's end
    // stops and joins them before the store they use goes; the program stops them earlier,
    // when the application ends.
    std::shared_ptr<ThreadGroup> background = std::make_shared<ThreadGroup>();

    Clock const& clock() const { return store.clock; }
    store::StoreRef read_store() const
    {
        return store::StoreRef {
            .db = reads ? *reads : store.db, .cipher = store.cipher, .clock = store.clock, .log = store.log
        };
    }
    std::int64_t now_ms() const { return store.clock.unix_ms(); }
};

using SongRequestHandle = std::shared_ptr<SongRequestApp const>;

}
