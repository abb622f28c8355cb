#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto {

// One embedded file: its key ("/" and the path under the front end's output folder) and
// where its Brotli stream lies in the table's payload. Files with equal bytes share a stream.
struct AssetEntry {
    std::string_view key;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

enum class ScriptHashKind : std::uint8_t { Script = 0 };

// "'sha256-" + base64 of a SHA-256 digest + "'", ready for a content-security policy.
struct ScriptHash {
    ScriptHashKind kind = ScriptHashKind::Script;
    std::string_view text;
};

struct PageScriptHashes {
    std::string_view page_key;
    std::span<ScriptHash const> hashes;
};

// The generated table, all of it in read-only data: entries sorted by key in byte order,
// the payload of concatenated streams, a hash per script, and per-page hashes sorted by page
// key (none in this program).
struct EmbeddedAssetTable {
    std::span<AssetEntry const> entries;
    std::span<std::uint8_t const> payload;
    std::span<ScriptHash const> script_hashes;
    std::span<PageScriptHashes const> page_script_hashes;
};

// The entry of exactly this key (case-sensitive bytes), or null.
AssetEntry const* lookup_asset_entry(EmbeddedAssetTable const& table, std::string_view key);

// Content is decompressed on each request and never grows past this.
inline constexpr std::size_t MAX_ASSET_BYTES = 64 * 1024 * 1024;

// The table in its heap box, with its operations.
class EmbeddedAssets {
public:
    explicit EmbeddedAssets(EmbeddedAssetTable table, std::size_t max_asset_bytes = MAX_ASSET_BYTES);

    // Called once by the shell while it sets up; there is nothing to prepare.
    void setup_assets() const { }
    // The decompressed content of the key; none for an absent key, a stream that does not
    // decompress completely, or content over the size limit.
    std::optional<std::vector<std::uint8_t>> get_embedded_asset(std::string_view key) const;
    // (key, stored stream) of every entry in table order, borrowed from the table.
    std::vector<std::pair<std::string_view, std::span<std::uint8_t const>>> iterate_assets() const;
    // The scripts' hashes, then those the per-page map lists for the page key.
    std::vector<ScriptHash> script_hashes_for(std::string_view page_key) const;

    std::span<std::uint8_t const> stored_bytes(AssetEntry const& entry) const;
    EmbeddedAssetTable const& table() const { return m_table; }

private:
    EmbeddedAssetTable m_table;
    std::size_t m_max_asset_bytes;
};

// Decompresses one whole Brotli stream; none when it is damaged, cut short, followed by
// stray bytes, or larger than max_bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream, std::size_t max_bytes);

struct ResolvedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
    // embedded_asset_content_type of the key and bytes.
    std::string content_type;
};

// The content type of an embedded file: recognised from its leading bytes for the binary
// formats that have a signature (images, sound, video, fonts, archives; never for ".svg"
// keys), else from the key's extension, a page ("text/html") when the extension is unknown.
std::string embedded_asset_content_type(std::string_view key, std::span<std::uint8_t const> bytes);

// The shell's asset resolution of a request path (query and fragment removed): the key of
// the path, then the path followed by ".html", then by "/index.html", and last "/index.html".
// None means "not found". HTML content comes back as valid UTF-8.
std::optional<ResolvedAsset> resolve_asset(EmbeddedAssets const& assets, std::string_view path);

// resolve_asset of a path whose percent escapes are already decoded, as the overlay server's
// request path is: decoding it a second time would let "%252f" stand for a slash.
std::optional<ResolvedAsset> resolve_decoded_asset(EmbeddedAssets const& assets, std::string_view path);

// The key that resolve_asset forms from a path, without any fallback.
std::string asset_key_for_path(std::string_view path);

}
