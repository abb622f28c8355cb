#pragma once

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "game/game_sessions.hpp"
#include "live_session/tiktok_state.hpp"
#include "overlay_server/client_order.hpp"
#include "overlay_server/runtime_client_record.hpp"
#include "overlay_server/server_status.hpp"
#include "shell/upload_sweep.hpp"
#include "song_requests/context.hpp"
#include "song_requests/player_state.hpp"
#include "store/database.hpp"
#include "store/sealed_payload.hpp"
#include "store/store_ref.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vanto {

using DockAudioLeaseMap = std::map<std::string, overlay::DockAudioLease>;

// The one shared state of the application, built once at set-up and held by the
// application handle; every command, shell callback, background thread and HTTP route
// reaches it through the slice it was given. Each concern has
// its own lock or atomic. A lock whose holder unwound by exception answers its fixed text
// from then on, while the other fields stay usable. The database lock is never held
// together with another lock, except after the TikTok lock, the upload sweep's or one of the
// kept dashboard changes' (in that order).
struct DesktopState {
    DesktopState(std::filesystem::path data_dir, store::Database database, store::LocalKey const& key,
        std::shared_ptr<Clock const> clock = system_clock(), KeptChangesTiming kept_changes_timing = {});

    DesktopState(DesktopState const&) = delete;
    DesktopState& operator=(DesktopState const&) = delete;

    // Never changes; used without a lock.
    std::filesystem::path const data_dir;
    std::shared_ptr<Clock const> const clock;

    // How many commits of `db` changed a stored document, read without its lock. Declared
    // before `db`: taken from the connection before it moves in.
    std::shared_ptr<store::DocumentWrites const> const document_writes;
    // The one connection that writes; "Database lock failed.".
    Guarded<store::Database> db;
    // A second connection on the same file for the polls' reads, so that they never wait for
    // a write held up by another process; none when it could not be opened (the polls then
    // read on `db`).
    std::unique_ptr<Guarded<store::Database>> const reads;
    // Read-only after set-up; used without a lock.
    store::PayloadCipher const cipher;

    // "TikTok state lock failed."
    Guarded<live_session::TikTokState> tiktok;
    // "YouTube state lock failed."
    Guarded<song_requests::YoutubeState> player;
    // Song requests skip their step without a report when this lock is broken.
    Guarded<song_requests::PendingAiComments> pending_ai_comments;
    // Held around each load–change–save of the song-request list, the database lock inside
    // it; "Song request list lock failed.".
    Guarded<song_requests::SongList> song_list;
    // "Game state lock failed" (no full stop).
    Guarded<game::GameStates> games;
    // "Overlay server state lock failed."
    Guarded<overlay::OverlayServerStatus> overlay_server;
    // "Dock audio lease lock failed."
    Guarded<DockAudioLeaseMap> dock_audio_leases;
    // "Runtime clients lock failed."
    Guarded<overlay::RuntimeClientMap> runtime_clients;
    // A broken lock: quitting leaves the flag unset, the close handler reads false.
    Guarded<bool> quitting;
    // The uploads that no stored document names yet, and since when the sweeps found others
    // unnamed; its lock is taken before the database's.
    UploadSweep uploads;

    // Stores are sequentially consistent exchanges; reads are plain atomic loads.
    std::atomic<std::int64_t> dashboard_heartbeat_ms { 0 };
    std::atomic<std::size_t> active_connections { 0 };
    std::atomic<std::int64_t> main_hidden_since_ms { 0 };
    std::atomic<bool> dashboard_ready { false };

    // Log lines of the store and the other subsystems go to overlay-server.log in data_dir.
    store::LogSink const log;
    // The same log for the reads of the dashboard documents, which writes a line once among the
    // last few it wrote: a stored document that does not read is named once, not on every read
    // of every page and overlay.
    store::LogSink const dashboard_read_log;

    // What the local store's operations work on.
    store::StoreRef store();
    // What reads of stored documents work on: `reads` when it opened, else `db`. A reader of
    // the file never waits for a writer, so that only writes wait while another process
    // holds the database; it sees every write of ours that has returned.
    store::StoreRef read_store();

    // After an upload or a write of a document that may name one: asks for a sweep that
    // removes the uploaded files that no stored document has named for UNNAMED_UPLOAD_GRACE,
    // run off the caller's thread by the scheduler `uploads` was given. The sweep is skipped
    // while dashboard changes are kept: a file one of them names is not in a stored document yet.
    void sweep_uploads();

    // The session's dashboard document with the changes kept for it applied: what every reader
    // of the document gets, so that nobody sees older text than a change the program has taken.
    Result<Json> load_dashboard(std::optional<std::string> const& session_id);
    // The same as the compact JSON text a reply sends: the stored text itself while nothing is
    // kept for the session.
    Result<std::string> load_dashboard_text(std::optional<std::string> const& session_id);
    // Stores a whole dashboard document; the session's changes kept from before it are dropped.
    Result<Json> store_dashboard(std::optional<std::string> const& session_id, Json const& document);
    // Takes a page's change ({"page":…,"seq":…,"patch":…}, see read_state_change) of the
    // session's document: {"ok":true,"stored":…,"kept":…}, or the error of a change not taken.
    // `taken`, when set, hears once the change is taken, before its store is waited for; `change`
    // has been let go of by then.
    Result<Json> patch_dashboard(
        std::optional<std::string> const& session_id, Json change, std::function<void()> const& taken = {});
    // {"ok":true,"kept":K,"held":…}: how many changes of the session wait for the database; with
    // a page named, "refused": its changes answered as kept that could never be stored.
    Json kept_dashboard_changes(
        std::optional<std::string> const& session_id, std::optional<std::string> const& page) const;
    // What a read of the session's document holds, told without reading it: the stored entry
    // (else its legacy file) and the kept changes applied to it, and whether the read parses it
    // (anything kept, or no entry) or sends it as stored.
    struct DashboardReadSize {
        std::uint64_t bytes = 0;
        bool parsed = true;
    };
    Result<DashboardReadSize> dashboard_read_size(std::optional<std::string> const& session_id);

    // The dashboard changes taken from the pages and not stored yet. Declared last, so that its
    // thread ends before anything it writes with goes.
    std::unique_ptr<KeptChanges> const kept_changes;
};

}
