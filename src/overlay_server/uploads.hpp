#pragma once

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"

#include <cstdint>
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
    std::filesystem::path data_dir;
    // Below the data directory: "assets", the kind's folder and the session's.
    std::filesystem::path relative_folder;
    std::string item;
    std::int64_t millis = 0;
    // The picked file's name after the file-name rule.
    std::string name;

    std::filesystem::path folder() const { return data_dir / relative_folder; }
    std::string file_name() const;
    // The upload's folder, made where missing and opened one folder at a time below the data
    // directory, never through a link: a link anywhere below the data directory fails with the
    // system's text rather than leading the upload out of it. The data directory itself is trusted.
    Result<FileDescriptor> open_folder() const;
    // Gives the finished file at `temporary` in `folder` the upload's name, which no file may have
    // already: when one has it (another upload of the same item and name in the same
    // millisecond, or a file of an earlier run), the next millisecond's name is taken instead,
    // so that no upload ever replaces another's file.
    Result<void> claim_name(int folder, std::string const& temporary);
    UploadedAsset uploaded() const;
};

// Fails with UNSUPPORTED_FILE_TYPE unless the picked name has an accepted extension.
Result<UploadTarget> upload_target(OverlayContext const& context, std::optional<std::string> const& session_id,
    std::string_view item_id, std::string_view kind, std::string_view filename);
// The name ending of an upload's temporary file; the upload routes never serve such a name.
inline constexpr std::string_view UPLOAD_PART_SUFFIX = ".part";

// An upload's temporary file `name` in its open folder, created afresh and never through a link.
Result<FileDescriptor> create_upload_temporary(int folder, std::string const& name);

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
