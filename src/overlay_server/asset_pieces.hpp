#pragma once

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "overlay_server/context.hpp"
#include "overlay_server/uploads.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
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

// Uploads that arrive in pieces, in order: each is appended to a temporary file in the upload's
// own folder, which takes the upload's name when the last piece has come. An upload that fails,
// gets a piece out of order, is cancelled or lies idle loses its temporary file and its place.
// Safe to call from any thread.
class AssetPieces {
public:
    AssetPieces() = default;
    ~AssetPieces();
    AssetPieces(AssetPieces const&) = delete;
    AssetPieces& operator=(AssetPieces const&) = delete;

    // The new upload's id. Fails as a whole upload would for the file's type and size, and with
    // UPLOAD_BUSY while UPLOADS_AT_ONCE others are open.
    Result<std::string> begin(OverlayContext const& context, AssetUploadStart const& start);
    // Appends the piece that starts at `offset`, which must be where the last one ended. The
    // stored file once this was the last piece, none before.
    Result<std::optional<UploadedAsset>> add(
        OverlayContext const& context, std::string_view id, std::int64_t offset, std::string_view bytes_base64);
    void cancel(std::string_view id);
    std::size_t open_count() const;

private:
    struct Open {
        UploadTarget target;
        std::filesystem::path temporary;
        FileDescriptor file;
        std::int64_t size = 0;
        std::int64_t received = 0;
        // When the upload began or its last piece came.
        std::int64_t last_ms = 0;
    };
    void drop_locked(std::map<std::string, Open, std::less<>>::iterator found);
    void drop_idle_locked(std::int64_t now_ms);

    mutable std::mutex m_mutex;
    std::map<std::string, Open, std::less<>> m_open;
    std::uint64_t m_next_id = 1;
};

// The name ending of an upload's temporary file; the upload routes never serve such a name.
inline constexpr std::string_view UPLOAD_PART_SUFFIX = ".part";

// Removes the temporary files that uploads of an earlier run left in the upload folders below
// the data directory (nothing else of this program writes there while it starts).
void remove_upload_leftovers(std::filesystem::path const& data_dir);

}
