#include "shell/desktop_state.hpp"

#include "common/log.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "overlay_server/overlay_state.hpp"
#include "store/kv_store.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace vanto {

namespace {

constexpr char const* PENDING_AI_COMMENTS_LOCK_FAILED = "Pending AI comments lock failed.";
constexpr char const* QUITTING_LOCK_FAILED = "Quitting flag lock failed.";

// How many of its latest lines a log that writes each once remembers.
constexpr std::size_t LINES_REMEMBERED = 32;

store::LogSink log_sink_for(std::filesystem::path data_dir, std::shared_ptr<Clock const> clock)
{
    return [data_dir = std::move(data_dir), clock = std::move(clock)](
               std::string const& message) { append_log_line(data_dir, *clock, message); };
}

// Writes a line to `log` unless it is one of the last LINES_REMEMBERED lines written.
store::LogSink log_once_sink(store::LogSink log)
{
    struct Written {
        std::mutex mutex;
        std::deque<std::string> lines;
    };
    return [log = std::move(log), written = std::make_shared<Written>()](std::string const& line) {
        {
            std::lock_guard lock(written->mutex);
            if (std::ranges::find(written->lines, line) != written->lines.end())
                return;
            written->lines.push_back(line);
            if (written->lines.size() > LINES_REMEMBERED)
                written->lines.pop_front();
        }
        log(line);
    };
}

}

DesktopState::DesktopState(std::filesystem::path data_dir_path, store::Database database, store::LocalKey const& key,
    std::shared_ptr<Clock const> clock_source, KeptChangesTiming kept_changes_timing)
    : data_dir(std::move(data_dir_path))
    , clock(clock_source ? std::move(clock_source) : system_clock())
    , document_writes(database.document_writes())
    , db(std::move(database), store::DATABASE_LOCK_FAILED, LockRank::Database)
    , reads(store::guarded_reader_beside(db))
    , cipher(key)
    , tiktok(live_session::set_tiktok_disconnected(*clock), live_session::TIKTOK_STATE_LOCK_FAILED, LockRank::TikTok)
    , player(song_requests::default_audio_player_state(), song_requests::YOUTUBE_STATE_LOCK_FAILED, LockRank::Youtube)
    , pending_ai_comments({}, PENDING_AI_COMMENTS_LOCK_FAILED)
    , song_list({}, song_requests::SONG_LIST_LOCK_FAILED, LockRank::SongList)
    , games({}, game::GAME_STATE_LOCK_FAILED)
    , overlay_server({}, overlay::OVERLAY_SERVER_STATE_LOCK_FAILED)
    , dock_audio_leases({}, overlay::DOCK_AUDIO_LEASE_LOCK_FAILED)
    , runtime_clients({}, overlay::RUNTIME_CLIENTS_LOCK_FAILED)
    , quitting(false, QUITTING_LOCK_FAILED)
    , log(log_sink_for(data_dir, clock))
    , dashboard_read_log(log_once_sink(log))
    , kept_changes(std::make_unique<KeptChanges>(store(), read_store(), data_dir, kept_changes_timing))
{
    kept_changes->after_store([this] { sweep_uploads(); });
}

store::StoreRef DesktopState::store()
{
    return store::StoreRef {
        .db = db,
        .cipher = cipher,
        .clock = *clock,
        .log = log,
    };
}

store::StoreRef DesktopState::read_store()
{
    return store::StoreRef {
        .db = reads ? *reads : db,
        .cipher = cipher,
        .clock = *clock,
        .log = log,
    };
}

void DesktopState::sweep_uploads()
{
    // Skipped while dashboard changes are kept: a file one of them names is not in a stored
    // document yet.
    uploads.request(*clock, [this] {
        if (kept_changes->kept_total() == 0)
            uploads.sweep(read_store(), data_dir);
    });
}

Result<Json> DesktopState::load_dashboard(std::optional<std::string> const& session_id)
{
    return parse_json(TRY(load_dashboard_text(session_id)));
}

Result<std::string> DesktopState::load_dashboard_text(std::optional<std::string> const& session_id)
{
    auto reads = read_store();
    store::StoreRef const logged_once { .db = reads.db, .cipher = cipher, .clock = *clock, .log = dashboard_read_log };
    return kept_changes->read_text(
        session_id.value_or(DEFAULT_SESSION_ID), [&] { return find_app_state(logged_once, data_dir, session_id); });
}

Result<Json> DesktopState::store_dashboard(std::optional<std::string> const& session_id, Json const& document)
{
    auto stored = TRY(
        kept_changes->replace(session_id.value_or(DEFAULT_SESSION_ID), [&](KeptChanges::ReplaceCommit const& commit) {
            return store_app_state(store(), session_id, document, commit);
        }));
    sweep_uploads();
    return stored;
}

Result<Json> DesktopState::patch_dashboard(
    std::optional<std::string> const& session_id, Json change, std::function<void()> const& taken)
{
    auto read = TRY(read_state_change(session_id.value_or(DEFAULT_SESSION_ID), change));
    // The change holds its own patch, which the keeper lets go of once it has its text: nothing
    // parsed of the body is left once the change is taken.
    change = Json();
    auto const seq = read.seq;
    auto const session = read.session;
    auto const page = read.page;
    std::vector<DroppedRecord> dropped;
    auto const outcome = TRY(kept_changes->take(std::move(read), &dropped, taken));
    // The page's earlier changes refused since it last heard: told with every answer, so that a
    // page that no longer asks after what is kept hears of them too.
    auto refused = Json::array();
    for (auto const& refusal : kept_changes->refusals(session, page)) {
        if (refusal.seq < seq)
            refused.push_back(Json { { "seq", refusal.seq }, { "error", refusal.error } });
    }
    if (outcome == ChangeTaken::Stored) {
        Json answer { { "ok", true }, { "stored", true }, { "kept", false } };
        if (!refused.empty())
            answer["refused"] = std::move(refused);
        // Records the change named that another page removed meanwhile: the page shows them as
        // dropped, never as saved.
        if (!dropped.empty()) {
            auto records = Json::array();
            for (auto const& record : dropped)
                records.push_back(Json { { "list", record.list }, { "id", record.id }, { "seq", seq } });
            answer["dropped"] = std::move(records);
        }
        return answer;
    }
    // Whether the change waits for another program to let go of the database, rather than for a
    // long store of its own: only then may the page say so.
    Json answer { { "ok", true }, { "stored", false }, { "kept", true }, { "held", kept_changes->database_held() } };
    if (!refused.empty())
        answer["refused"] = std::move(refused);
    return answer;
}

Result<DesktopState::DashboardReadSize> DesktopState::dashboard_read_size(std::optional<std::string> const& session_id)
{
    auto const session = session_id.value_or(DEFAULT_SESSION_ID);
    auto const kept = kept_changes->kept_bytes(session);
    auto const entry = TRY(store::kv_stored_size(read_store(), APP_STATE_NAMESPACE, session));
    if (entry > 0)
        return DashboardReadSize { entry + kept, kept > 0 };
    auto const stored = TRY(stored_app_state_size(read_store(), data_dir, session_id));
    return DashboardReadSize { stored + kept, true };
}

Json DesktopState::kept_dashboard_changes(
    std::optional<std::string> const& session_id, std::optional<std::string> const& page) const
{
    auto const session = session_id.value_or(DEFAULT_SESSION_ID);
    // Why they wait can change after a change was answered: the page's flag follows this.
    Json answer { { "ok", true }, { "kept", kept_changes->kept(session) }, { "held", kept_changes->database_held() } };
    if (page) {
        auto refused = Json::array();
        for (auto const& refusal : kept_changes->refusals(session, *page))
            refused.push_back(Json { { "seq", refusal.seq }, { "error", refusal.error } });
        answer["refused"] = std::move(refused);
        auto dropped = Json::array();
        for (auto const& record : kept_changes->dropped(session, *page)) {
            dropped.push_back(
                Json { { "list", record.record.list }, { "id", record.record.id }, { "seq", record.seq } });
        }
        answer["dropped"] = std::move(dropped);
    }
    return answer;
}

}
