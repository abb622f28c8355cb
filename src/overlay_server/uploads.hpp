#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"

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
inline constexpr char const* UPLOAD_TOO_LARGE = "Ukuran file melebihi batas 50 MiB.";
inline constexpr char const* UNSUPPORTED_FILE_TYPE = "Unsupported file type";

std::string check_asset_file_name(std::string_view name);
Result<UploadedAsset> upload_asset_body(OverlayContext const& context, UploadAssetInput const& input);

Result<UploadAssetInput> deserialize_upload_asset_input_map(Json const& value);
Result<UploadAssetInput> deserialize_upload_asset_input_seq(Json const& value);

// Standard base64 with required padding and no white space; the error texts are the
// decoder's own.
Result<std::string> decode_base64_strict(std::string_view text);

// The extension of a file name: the text after its last '.', none for "..", a name
// without '.', or a name whose only '.' is its first character.
std::optional<std::string_view> file_extension(std::string_view name);

}
