#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::overlay {

// The argument of the upload_asset command (snake_case keys).
struct UploadAssetInput {
    std::optional<std::string> session_id;
    std::string item_id;
    std::string kind;
    std::string bytes_base64;
    std::string filename;
};

struct UploadedAsset {
    std::string file_name;
    std::string source_path;
    std::string asset_url;

    OrderedJson to_json() const;
};

// Decoded uploads above this size are refused: the page sends the file as base64 in one
// command, and an unbounded one could exhaust memory and the disk.
inline constexpr std::size_t MAX_UPLOAD_BYTES = 50u * 1024 * 1024;
inline constexpr char const* UPLOAD_TOO_LARGE = "File lebih besar dari 50 MiB.";
inline constexpr char const* UNSUPPORTED_FILE_TYPE = "Unsupported file type";

std::string check_asset_file_name(std::string_view name);

// Where an upload's file goes: the folder of its kind and session below the data directory's
// assets folder, and its name there (item, time of the upload, the file-name rule's name).
struct UploadTarget {
    std::filesystem::path folder;
    std::string file_name;
    // The picked file's name after the file-name rule.
    std::string name;

    Result<void> create_folder() const;
    UploadedAsset uploaded() const;
};

// Fails with UNSUPPORTED_FILE_TYPE unless the picked name has an accepted extension.
Result<UploadTarget> upload_target(OverlayContext const& context, std::optional<std::string> const& session_id,
    std::string_view item_id, std::string_view kind, std::string_view filename);
Result<UploadedAsset> upload_asset_body(OverlayContext const& context, UploadAssetInput const& input);

Result<UploadAssetInput> deserialize_upload_asset_input_map(Json const& value);
Result<UploadAssetInput> deserialize_upload_asset_input_seq(Json const& value);

// Uploaded files are read back under this prefix as folder/session/file, the three parts
// of the path an upload wrote below the data directory's assets folder.
inline constexpr std::string_view UPLOADED_ASSET_PREFIX = "/api/uploads/";
inline constexpr char const* INVALID_ASSET_FILE = "invalid-asset-file";

// The path below the assets folder that the rest of an upload's address names. Fails with
// INVALID_ASSET_FILE unless the rest is exactly three parts, none empty and no separator after
// the last, that the file-name rule gives back unchanged, the last of an accepted type: a page
// may name only what an upload could have written.
Result<std::filesystem::path> uploaded_asset_file(std::string_view rest);

// Whether an address spells a path separator as an escape ("%2F", or "%5C" for a backslash),
// which an upload's address never holds: its parts are separated by plain slashes only.
bool has_escaped_separator(std::string_view raw_path);

// The content type of an uploaded file by its accepted extension.
std::string uploaded_asset_content_type(std::string_view name);

// Standard base64 with required padding and no white space; the error texts are the
// decoder's own.
Result<std::string> decode_base64_strict(std::string_view text);

// The extension of a file name: the text after its last '.', none for "..", a name
// without '.', or a name whose only '.' is its first character.
std::optional<std::string_view> file_extension(std::string_view name);

}
