#pragma once

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "live_session/opened_events.hpp"
#include "live_session/tiktok_state.hpp"
#include "store/database.hpp"
#include "store/sealed_payload.hpp"
#include "store/store_ref.hpp"

#include <memory>

namespace vanto::live_session {

// The part of the application's state that the live session works on: its own record
// behind the TikTok state lock, and the local store. The shell hands one out over its
// shared state; tests build one over parts of their own. `owner` keeps the referenced
// parts alive for as long as a session task may still use them.
struct LiveSessionState {
    Guarded<TikTokState>& tiktok;
    Guarded<store::Database>& db;
    store::PayloadCipher const& cipher;
    std::shared_ptr<Clock const> clock;
    store::LogSink const& log;
    std::shared_ptr<void const> owner;
    // Stored events already opened for the messages polls.
    std::shared_ptr<OpenedEvents> opened_events = std::make_shared<OpenedEvents>();
    // A connection of its own for the polls' reads, which then never wait behind a write
    // (none: they read on `db`).
    Guarded<store::Database>* reads = nullptr;

    store::StoreRef store() const
    {
        return store::StoreRef { .db = db, .cipher = cipher, .clock = *clock, .log = log };
    }

    // What the polls read on: the reading connection when there is one. Reads there leave
    // `db`'s change count alone, which counts the writes the polls' replies follow.
    store::StoreRef reading_store() const
    {
        return store::StoreRef { .db = reads ? *reads : db, .cipher = cipher, .clock = *clock, .log = log };
    }
};

}
