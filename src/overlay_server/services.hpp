#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The operations of other subsystems that the overlay server's routes call. Each group is
// a set of std::function members that the shell fills from the real subsystems, and its
// set-up fails when one is left empty; the overlay server knows none of them.
namespace vanto::overlay {

using JsonResult = Result<Json>;
using OptionalText = std::optional<std::string>;

namespace detail {
class StoredReads;
}

// What an operation that reads a stored document's value asks of its caller: proof that the
// request passed the origin gate and that the body budget charged what the read holds. Only that
// path makes one (detail::StoredReads), so that no route, present or added later, reads a
// document of megabytes for another site's page or beside the budget.
class StoredReadPermit {
public:
    StoredDocumentRead read() const { return m_read; }

private:
    friend class detail::StoredReads;
    explicit StoredReadPermit(StoredDocumentRead read)
        : m_read(read)
    {
    }

    StoredDocumentRead m_read;
};

// The local store's sealed key-value entries (subsystem 2).
struct KvStore {
    std::function<Result<std::optional<Json>>(
        StoredReadPermit const& permit, std::string const& name_space, std::string const& key)>
        get;
    std::function<Result<void>(std::string const& name_space, std::string const& key, Json const& value)> put;
    std::function<Result<void>(std::string const& name_space, std::string const& key)> remove;
    // A count of the writes of stored documents: while it stays equal, so does every stored
    // document, and a reply showing one may be answered again as it was built. Counted once a
    // write has ended, so that a reply built from what a write left is never kept under the
    // count from before it. Nothing when it cannot be told (the database lock failed).
    std::function<std::optional<std::uint64_t>()> version;
    // The size of the entry as stored, without reading it (none stored: 0), so that a reply
    // showing it is charged what it costs before it is built. Unset: not charged.
    std::function<Result<std::uint64_t>(std::string const& name_space, std::string const& key)> stored_size;
};

// What a read of a stored document holds, told without reading it.
struct StoredDocumentSize {
    // Its text as stored, with that of anything the read applies to it.
    std::uint64_t bytes = 0;
    // Whether the read parses and writes it out again; else it is sent as it is stored.
    bool parsed = true;
};

// Dashboard state, settings status and preferences (subsystems 1 and 2).
struct ShellServices {
    std::function<JsonResult(StoredReadPermit const& permit, OptionalText const& session_id)> load_app_state;
    // The same document as the compact JSON text a reply sends: the stored text itself when
    // nothing is applied to it. Unset: the route writes load_app_state's value.
    std::function<Result<std::string>(StoredReadPermit const& permit, OptionalText const& session_id)>
        load_app_state_text;
    // What a read of the session's document holds: its stored size (else its legacy file's) and
    // that of the changes kept for it, which the read applies. Unset: not charged.
    std::function<Result<StoredDocumentSize>(OptionalText const& session_id)> stored_app_state_size;
    std::function<JsonResult(OptionalText const& session_id, Json const& state)> store_app_state;
    // A page's change of the session's document ({"page":…,"seq":…,"patch":…}), answered with
    // {"ok":true,"stored":…,"kept":…} once it is taken. Refused with AppError::Reason::Malformed
    // for a body that is not such a change and with Reason::Superseded for a change older than
    // one its page sent; any other failure means the change was not taken. `taken`, when set,
    // hears once the change is taken and before its store is waited for, with what was parsed of
    // it let go of by then: the server gives the body's share of its budget back there.
    std::function<JsonResult(OptionalText const& session_id, Json change, std::function<void()> const& taken)>
        patch_app_state;
    // {"ok":true,"kept":K,"held":…}: how many changes of the session wait for the database, and
    // with a page named, "refused": the page's changes that were answered as kept and could
    // never be stored ([{"seq":…,"error":…}]).
    std::function<JsonResult(OptionalText const& session_id, OptionalText const& page)> kept_app_state_changes;
    std::function<JsonResult(OptionalText const& session_id)> build_settings_status;
    std::function<JsonResult(StoredReadPermit const& permit, std::string const& name_space, std::string const& key)>
        read_preference;
    // The size of the preference's entry as stored, without reading it (none stored: 0), so that
    // its read is charged what its value may hold. Unset: not charged.
    std::function<Result<std::uint64_t>(std::string const& name_space, std::string const& key)> stored_preference_size;
    std::function<JsonResult(std::string const& name_space, std::string const& key, Json const& value)>
        write_preference;
    std::function<JsonResult(std::string const& name_space, std::string const& key)> remove_preference;
    // Ends an upload that arrives in pieces, as its page goes: the page's own command calls end
    // with it, a request to the server outlives it. An unknown id is no failure.
    std::function<void(std::string const& upload_id)> cancel_asset_upload;
};

struct MessagesQuery {
    std::optional<std::int64_t> since;
    std::optional<std::vector<std::string>> events;
    OptionalText event_type;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

// GET /api/tiktok/events: which of the two lists are wanted and the query of each.
struct EventsQuery {
    bool joins = true;
    bool messages = true;
    std::optional<std::int64_t> join_since;
    MessagesQuery messages_query;
};

// A version of everything the polling replies (status, joins, messages, events) show:
// the count of changes to the live state and to the store. While it stays equal, so do
// those replies, byte for byte.
struct PollVersion {
    std::uint64_t live_state = 0;
    std::uint64_t store = 0;

    bool operator==(PollVersion const&) const = default;
};

// The live session (subsystem 5).
struct LiveSessionServices {
    std::function<JsonResult()> get_tiktok_status;
    std::function<JsonResult(std::optional<std::int64_t> since)> get_tiktok_joins;
    std::function<JsonResult(EventsQuery const& query)> get_tiktok_events;
    // The reply body already written as compact JSON: the largest polling reply, mostly
    // made of event texts the live session keeps written.
    std::function<Result<std::string>(MessagesQuery const& query)> get_tiktok_messages;
    std::function<JsonResult(std::string const& target, Json const& options)> push_tiktok_test_event;
    std::function<JsonResult()> clear_tiktok_messages;
    std::function<JsonResult(std::int64_t seq, std::optional<Json> const& message)> highlight_tiktok_message;
    // Runs to completion on the calling thread.
    std::function<JsonResult(std::string const& username)> connect_tiktok;
    std::function<JsonResult()> disconnect_tiktok;
    std::function<Json()> gift_catalog_json;
    // Nothing when the version cannot be told (a lock failed, a write is under way); the
    // polling replies are then built afresh. Unset: they are always built afresh.
    std::function<std::optional<PollVersion>()> poll_version;
};

struct SongRequestForm {
    std::string title;
    std::string artist;
    std::string username;
    std::string display_name;
    std::string profile_image_url;
    std::string source;
    std::string status;
    std::string original_comment;
};

// Song requests and YouTube (subsystem 7).
// The text of a YouTube addition refused at once because enough of them are under way. The
// error carries AppError::Reason::Busy, on which the routes answer 503 with a message, and the
// connection is free again at once.
inline constexpr std::string_view YOUTUBE_BUSY_ERROR = "youtube-busy";

struct SongRequestServices {
    std::function<JsonResult(StoredReadPermit const& permit)> song_requests_json;
    // The size of the song requests' entry as stored, without reading it (none stored: 0).
    // Unset: their reads are not charged.
    std::function<Result<std::uint64_t>()> stored_song_requests_size;
    std::function<JsonResult(SongRequestForm const& form)> add_song_request;
    std::function<JsonResult(Json const& body)> apply_song_request_action;
    std::function<JsonResult()> reset_song_requests;
    // load_song_request_settings followed by normalize_song_settings.
    std::function<JsonResult()> public_song_request_settings;
    std::function<JsonResult(Json const& body)> save_song_request_settings;
    std::function<JsonResult()> clear_groq_api_key;
    std::function<JsonResult()> run_song_request_test_trigger;
    std::function<JsonResult()> get_youtube_queue_state;
    std::function<JsonResult(Json const& request)> add_youtube_track;
    std::function<JsonResult(bool stop)> clear_youtube_queue;
    std::function<JsonResult(Json const& body)> youtube_playback_control;
    std::function<JsonResult()> get_youtube_player_visuals;
    // Under the YouTube state lock: the queue's first track becomes current (none when the
    // queue is empty), the player is reset, playbackSeq grows by 1; a body naming the
    // "playbackSeq" of the track to leave moves on only while that track is current. Answers
    // the player state object. A failed lock is an error (the route then answers not handled).
    std::function<JsonResult(Json const& body)> advance_youtube_queue;
    std::function<std::string(std::string const& comment, std::string const& prefix)> parse_youtube_trigger_comment;
    std::function<Result<std::filesystem::path>()> youtube_audio_cache_dir;
    std::function<Result<std::filesystem::path>()> youtube_thumb_cache_dir;
};

// The gift battle game (subsystem 8).
struct GameServices {
    std::function<JsonResult(OptionalText const& session_id)> game_state_for_overlay;
    std::function<JsonResult(Json const& body)> game_update_config;
    std::function<JsonResult(Json const& body)> game_apply_gifts;
    std::function<JsonResult(Json const& body)> game_control;
};

struct DownloadedSound {
    std::string content_type;
    std::string bytes;
};

// Cloud services (subsystem 9). The asynchronous ones run to completion on the caller.
struct CloudServices {
    std::function<JsonResult(
        OptionalText const& current_version, OptionalText const& platform, OptionalText const& arch)>
        check_app_update;
    // get_overlay_package_catalog_body followed by package_catalog_cache_to_value.
    std::function<JsonResult()> overlay_package_catalog;
    std::function<OverlayResponse(std::string const& raw_query)> package_runtime_config;
    std::function<std::optional<OverlayResponse>(OverlayRequest const& request)> serve_package_asset;
    // sync_overlay_packages_body followed by package_sync_result_to_value.
    std::function<JsonResult(std::optional<bool> force)> sync_overlay_packages;
    std::function<std::optional<OverlayResponse>(OverlayRequest const& request)> serve_package_page;
    std::function<Result<DownloadedSound>(std::string const& url)> download_notif_sound;
};

struct EmbeddedAsset {
    std::string bytes;
    std::string content_type;
    // The asset that was found, as the resolver names it ("/tiktok.html"). Whether a page
    // may be framed is decided from this, not from the spelling of the request; an asset
    // without a name is treated as one of the application's own pages.
    std::string key {};
    // When set, the content instead of `bytes`: decompressed once and shared by every reply
    // that sends it.
    std::shared_ptr<std::string const> shared_bytes {};
    // The same content as the Brotli stream it is stored as, sent as it is to a client that
    // accepts "br"; none when the stored stream is not the content served.
    std::shared_ptr<std::string const> brotli {};
    // When set, the content instead of `bytes` and `shared_bytes`: sent from a file, for a
    // large asset, so that the socket takes its pages without a copy.
    std::shared_ptr<FileBody const> file {};
};

// The embedded web assets (subsystem 10): the asset for a request path whose percent escapes
// are already decoded, trying the path, path.html, path/index.html and finally the root
// index page. The overlay server neither decodes the path again nor tries candidates itself.
struct AssetServices {
    std::function<std::optional<EmbeddedAsset>(std::string const& path)> resolve_asset;
};

struct OverlayServices {
    KvStore kv;
    ShellServices shell;
    LiveSessionServices live;
    SongRequestServices songs;
    GameServices game;
    CloudServices cloud;
    AssetServices assets;
    // Appends "<unix ms> <message>\n" to overlay-server.log; failures are ignored.
    std::function<void(std::string const& message)> append_log_line;
};

}
