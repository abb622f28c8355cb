#pragma once

#include "common/app_error.hpp"
#include "overlay_server/context.hpp"
#include "overlay_server/uploads.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::overlay {

// What the page says of a picked file before its first piece.
struct AssetUploadStart {
    std::optional<std::string> session_id;
    std::string item_id;
    std::string kind;
    std::string filename;
    std::int64_t size = 0;
};

// A piece is at most this much of the file: the page sends a quarter of a MiB at a time, so that no
// call holds the page's thread or the program's memory for long.
inline constexpr std::size_t MAX_UPLOAD_PIECE_BYTES = 4u * 1024 * 1024;
// The editor's sound and picture of one alert may go up together, and no more.
inline constexpr std::size_t UPLOADS_AT_ONCE = 2;
inline constexpr char const* UPLOAD_BUSY = "Unggahan lain masih berjalan. Coba lagi setelah selesai.";
// An upload that no piece has reached for this long is taken as abandoned (its page went away).
inline constexpr std::int64_t UPLOAD_IDLE_MS = 60'000;
inline constexpr char const* UNKNOWN_UPLOAD = "Unknown upload";
inline constexpr char const* UPLOAD_PIECE_REFUSED = "Upload piece refused";

// Runs `expire` on a thread of the program's own once `delay` has passed, never before it returns.
// The program arms an Asio timer (asio_upload_timer); tests run what is due by hand.
using UploadTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> expire)>;

// Timers on `executor`'s threads.
UploadTimer asio_upload_timer(boost::asio::any_io_executor executor);

// Uploads that arrive in pieces, in order: each is appended to a temporary file in the upload's
// own folder, which takes the upload's name when the last piece has come. An upload that fails,
// gets a piece out of order, is cancelled or lies idle loses its temporary file and its place:
// each has a timer of its own that ends it UPLOAD_IDLE_MS after its last piece, whether or not
// another upload or piece comes. Safe to call from any thread.
class AssetPieces {
public:
    // Without a timer an idle upload ends only when the next upload begins or a piece comes.
    explicit AssetPieces(UploadTimer timer = {});
    ~AssetPieces();
    AssetPieces(AssetPieces const&) = delete;
    AssetPieces& operator=(AssetPieces const&) = delete;

    // The new upload's id. Fails as a whole upload would for the file's type, size and folder,
    // and with UPLOAD_BUSY while UPLOADS_AT_ONCE others are open.
    Result<std::string> begin(OverlayContext const& context, AssetUploadStart const& start);
    // Appends the piece that starts at `offset`, which must be where the last one ended. The
    // stored file once this was the last piece, none before.
    Result<std::optional<UploadedAsset>> add(
        OverlayContext const& context, std::string_view id, std::int64_t offset, std::string_view bytes_base64);
    void cancel(std::string_view id);
    std::size_t open_count() const;

    // The open uploads, shared with their timers, which may outlive this object.
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    UploadTimer m_timer;
};

// Removes the temporary files that uploads of an earlier run left in the upload folders below
// the data directory (nothing else of this program writes there while it starts).
void remove_upload_leftovers(std::filesystem::path const& data_dir);

}
