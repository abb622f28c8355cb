#include "shell/desktop_state.hpp"

#include "common/log.hpp"
#include "overlay_server/overlay_state.hpp"

namespace vanto {

namespace {

constexpr char const* PENDING_AI_COMMENTS_LOCK_FAILED = "Pending AI comments lock failed.";
constexpr char const* QUITTING_LOCK_FAILED = "Quitting flag lock failed.";

store::LogSink log_sink_for(std::filesystem::path data_dir, std::shared_ptr<Clock const> clock)
{
    return [data_dir = std::move(data_dir), clock = std::move(clock)](
               std::string const& message) { append_log_line(data_dir, *clock, message); };
}

}

DesktopState::DesktopState(std::filesystem::path data_dir_path, store::Database database, store::LocalKey const& key,
    std::shared_ptr<Clock const> clock_source)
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
{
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
    uploads.request(*clock, [this] { uploads.sweep(read_store(), data_dir); });
}

}
